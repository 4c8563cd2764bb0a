# libqrencode as a DLL, without its command-line tool.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=ON -DWITH_TOOLS=NO -DWITH_TESTS=NO
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD"
# Its CMake installs the DLL beside the import library; Windows finds it beside the programs.
mkdir -p "$PREFIX/bin"
mv "$PREFIX/lib/libqrencode.dll" "$PREFIX/bin/"
