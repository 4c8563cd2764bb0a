# nlohmann::json: headers and its CMake package.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DJSON_BuildTests=OFF -DJSON_Install=ON
cmake --install "$BUILD"
