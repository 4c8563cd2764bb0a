# zlib as a DLL. The dfsg tarball leaves out win32/zlib1.rc, which zlib's CMake compiles into the DLL on
# mingw: a version resource of our own stands in for it.
mkdir -p win32
cat > win32/zlib1.rc <<'RC'
#include <winver.h>
VS_VERSION_INFO VERSIONINFO
  FILEVERSION 1,2,13,0
  PRODUCTVERSION 1,2,13,0
  FILEOS VOS__WINDOWS32
  FILETYPE VFT_DLL
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "zlib data compression library\0"
      VALUE "FileVersion", "1.2.13\0"
      VALUE "InternalName", "zlib1.dll\0"
      VALUE "OriginalFilename", "zlib1.dll\0"
      VALUE "ProductName", "zlib\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x0409, 1252
  END
END
RC
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD"
# Only the DLL's import library: a static libz.a beside it would be picked by some finders instead.
rm -f "$PREFIX/lib/libzlibstatic.a"
# Under the name -lz finds too, so that nothing reaches for the sysroot's static one.
cp "$PREFIX/lib/libzlib.dll.a" "$PREFIX/lib/libz.dll.a"
