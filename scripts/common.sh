# Shared by the two README commands: installing missing Debian packages.

# install_missing PACKAGE...: installs with apt-get those not yet installed.
install_missing()
{
	local missing=() package
	for package in "$@"; do
		dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
			missing+=("$package")
	done
	[ ${#missing[@]} = 0 ] && return 0

	local sudo=()
	if [ "$(id -u)" != 0 ]; then
		command -v sudo >/dev/null || {
			echo "need root (or sudo) to install: ${missing[*]}" >&2
			return 1
		}
		sudo=(sudo)
	fi
	echo "installing: ${missing[*]}" >&2
	# Wait for another apt-get run to finish rather than fail on its lock.
	local wait_lock=(-o DPkg::Lock::Timeout=600)
	"${sudo[@]}" apt-get "${wait_lock[@]}" update -qq &&
		DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get "${wait_lock[@]}" install -y -qq \
			--no-install-recommends "${missing[@]}" >&2
}
