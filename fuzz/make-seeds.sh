#!/bin/sh
# Remakes fuzz/corpus/: builder images and genisoimage/xorriso images, each with a
# definition file for the edit target. Run from the source tree after
# `cmake --preset fuzz && cmake --build --preset fuzz --target varnokt_fuzz_seeds`.
set -eu
seeds=build/fuzz/fuzz/varnokt_fuzz_seeds
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/DIR" "$work/tree/BOOT"
printf 'hello' > "$work/tree/README.TXT"
printf 'b' > "$work/tree/B.TXT"
printf 'data' > "$work/tree/DIR/FILE1.TXT"
head -c 2048 /dev/zero | tr '\0' '\220' > "$work/tree/BOOT/BOOT.IMG"
export TZ=Europe/Berlin
genisoimage -quiet -no-pad -J -R -V SEED -b BOOT/BOOT.IMG -c BOOT/BOOT.CAT -no-emul-boot \
  -o "$work/geniso.iso" "$work/tree"
xorriso -abort_on FAILURE -outdev "$work/xorriso.iso" -joliet on -map "$work/tree" / \
  -boot_image any cat_path=/BOOT/BOOT.CAT -boot_image any bin_path=/BOOT/BOOT.IMG \
  -boot_image any emul_type=no_emulation -padding 0 >/dev/null 2>&1
head -c 65536 /dev/zero | tr '\0' '\357' > "$work/tree/BOOT/EFI.IMG"
xorriso -as mkisofs -quiet -no-pad -J -b BOOT/BOOT.IMG -no-emul-boot -c BOOT/BOOT.CAT \
  -eltorito-alt-boot -e BOOT/EFI.IMG -no-emul-boot -o "$work/hybrid.iso" "$work/tree"
cat > "$work/hybrid.def" <<'DEF'
[Bootable]
BootCatalogFileName = BOOT\BOOT.CAT
DefaultBootEntry = BOOT\BOOT.IMG
KeepEfiBoot = Yes
EfiBootGroup = UEFI
EfiBootEntry = BOOT\EFI.IMG
BootInfoTable = Yes
DEF
cat > "$work/geniso.def" <<'DEF'
[Identification]
VolumeLabel = TOOL
[Bootable]
BootCatalogFileName = BOOT\BOOT.CAT
DefaultBootEntry = BOOT\BOOT.IMG
BootGroup = G
BootEntry = C, README.TXT
[Links]
B.TXT = DIR\FILE1.TXT
[Remove]
README.TXT
DEF
rm -rf fuzz/corpus/read fuzz/corpus/edit fuzz/corpus/def fuzz/corpus/journal
mkdir -p fuzz/corpus/read fuzz/corpus/edit fuzz/corpus/def fuzz/corpus/journal
"$seeds" fuzz/corpus "$work/geniso.iso" "$work/geniso.def" "$work/xorriso.iso" "$work/geniso.def" \
  "$work/hybrid.iso" "$work/hybrid.def"
