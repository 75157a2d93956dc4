"""The DOM that headless Chromium dumped, as a flat list of elements, for the
report page's tests: each element is [tag, attributes, text inside], in
document order."""

from html.parser import HTMLParser

# Elements that hold no text and have no end tag in the dumped DOM.
EMPTY = ("meta", "br", "img", "input", "link", "path", "use", "rect", "stop")


class Tree(HTMLParser):
    """Elements as [tag, attributes, text inside], in order."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.elements, self.open = [], []

    def handle_starttag(self, tag, attrs):
        element = [tag, dict(attrs), ""]
        self.elements.append(element)
        if tag not in EMPTY:
            self.open.append(element)

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break

    def handle_data(self, data):
        for element in self.open:
            element[2] += data


def read_tree(path):
    """The Tree of the HTML file at path."""
    tree = Tree()
    with open(path, encoding="utf-8") as page:
        tree.feed(page.read())
    return tree
