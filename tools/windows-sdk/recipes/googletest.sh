# GoogleTest and GoogleMock as static libraries with their CMake package.
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -Dgtest_disable_pthreads=OFF -DBUILD_SHARED_LIBS=OFF
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD"
