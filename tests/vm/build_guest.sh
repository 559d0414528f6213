#!/usr/bin/env bash
# Builds the test guest: Debian's kernel, the serial and USB modules it needs, busybox, and
# the built radprog, radprog-personality, radprog-check and radprog-station with their
# shared libraries, in an initramfs whose init runs one scenario script (named on the kernel
# command line) and writes its results to the first virtio disk as a tar archive.
#   tests/vm/build_guest.sh BUILD_DIR
# Writes BUILD_DIR/vm/guest/{vmlinuz,initrd}. The kernel package is fetched once with
# apt-get download and kept in BUILD_DIR/vm/cache; the initramfs is rebuilt only when one
# of its inputs changed (their checksums are its key).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_dir=$(cd "${1:?usage: build_guest.sh BUILD_DIR}" && pwd)
vm_dir=$build_dir/vm
cache=$vm_dir/cache
guest=$vm_dir/guest
mkdir -p "$cache" "$guest"

need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  echo "build_guest.sh: $1 is missing (Debian package $2)" >&2
  exit 1
}
need busybox busybox-static
need dpkg-deb dpkg
need apt-get apt
if ! busybox --list >/dev/null 2>&1 || ldd "$(command -v busybox)" >/dev/null 2>&1; then
  echo "build_guest.sh: $(command -v busybox) is not a static busybox (Debian package busybox-static)" >&2
  exit 1
fi

# The kernel: the image package that linux-image-amd64 points at today.
kernel_package=$(apt-cache depends linux-image-amd64 2>/dev/null |
                 awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$kernel_package" ]; then
  echo "build_guest.sh: apt-cache names no kernel package for linux-image-amd64 (run apt-get update)" >&2
  exit 1
fi
deb=$(ls "$cache/${kernel_package}"_*.deb 2>/dev/null | head -n 1 || true)
if [ -z "$deb" ]; then
  (cd "$cache" && apt-get download "$kernel_package" >/dev/null 2>"$cache/download.log") || {
    echo "build_guest.sh: apt-get download $kernel_package failed:" >&2
    cat "$cache/download.log" >&2
    exit 1
  }
  deb=$(ls "$cache/${kernel_package}"_*.deb | head -n 1)
fi
kernel_tree=$cache/${kernel_package}.tree
if [ ! -f "$kernel_tree/done" ]; then
  rm -rf "$kernel_tree"
  mkdir -p "$kernel_tree"
  dpkg-deb -x "$deb" "$kernel_tree"
  touch "$kernel_tree/done"
fi
release=${kernel_package#linux-image-}
modules=$kernel_tree/lib/modules/$release

# The modules to load, each after those it depends on (the "depends=" of its .modinfo).
wanted=(virtio_pci virtio_blk xhci_pci ftdi_sio ch341 cp210x pl2303 cdc_acm)
declare -A module_path=()
while read -r path; do
  name=${path##*/}
  name=${name%.ko}
  module_path[${name//-/_}]=$path
done < <(cd "$modules" && find kernel/drivers -name '*.ko')
declare -A loaded=()
order=()
add_module() {
  local name=${1//-/_} path dep
  path=${module_path[$name]:-}
  [ -n "$path" ] || { echo "build_guest.sh: no module $name in $deb" >&2; exit 1; }
  [ -z "${loaded[$path]:-}" ] || return 0
  for dep in $(tr '\0' '\n' <"$modules/$path" | sed -n 's/^depends=//p' | tr ',' ' '); do
    add_module "$dep"
  done
  loaded[$path]=1
  order+=("$path")
}
for name in "${wanted[@]}"; do add_module "$name"; done

binaries=("$build_dir/radprog" "$build_dir/radprog-personality" "$build_dir/radprog-check"
          "$build_dir/radprog-station")
libraries=()
for binary in "${binaries[@]}"; do
  [ -x "$binary" ] || { echo "build_guest.sh: $binary is not built" >&2; exit 1; }
  while read -r library; do libraries+=("$library"); done < <(
    ldd "$binary" | awk '/=> \// {print $3} /^\t\/lib/ {print $1}')
done
mapfile -t libraries < <(printf '%s\n' "${libraries[@]}" | sort -u)

# The key: every input's checksum.
key=$( {
  basename "$deb"
  printf '%s\n' "${order[@]}"
  sha256sum "$(command -v busybox)" "${binaries[@]}" "${libraries[@]}" \
            "$here/guest/init" "$here"/guest/*.sh "$0" \
            "$here"/../../examples/*.hex | awk '{print $1}'
} | sha256sum | cut -c1-16)
if [ -f "$guest/key" ] && [ "$(cat "$guest/key")" = "$key" ] && [ -f "$guest/initrd" ]; then
  exit 0
fi

root=$(mktemp -d "$vm_dir/root.XXXXXX")
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,dev,proc,sys,tmp,root,lib/modules,scenarios,usr/bin,data}
cp "$(command -v busybox)" "$root/bin/busybox"
cp "${binaries[@]}" "$root/usr/bin/"
for library in "${libraries[@]}"; do
  mkdir -p "$root$(dirname "$library")"
  cp -L "$library" "$root$library"
done
# The dynamic loader is asked for by its /lib64 name.
mkdir -p "$root/lib64"
[ -e "$root/lib64/ld-linux-x86-64.so.2" ] || cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
: >"$root/lib/modules/order"
for path in "${order[@]}"; do
  cp "$modules/$path" "$root/lib/modules/"
  basename "$path" >>"$root/lib/modules/order"
done
cp "$here/guest/init" "$root/init"
chmod 755 "$root/init"
cp "$here"/guest/*.sh "$root/scenarios/"
cp "$here"/../../examples/*.hex "$root/data/"
(cd "$root" && find . | LC_ALL=C sort | busybox cpio -o -H newc -R 0:0 2>/dev/null) | gzip -1 >"$guest/initrd.new"
cp "$kernel_tree/boot/vmlinuz-$release" "$guest/vmlinuz"
mv "$guest/initrd.new" "$guest/initrd"
echo "$key" >"$guest/key"
