# Qt 6.4 base for Windows: Core, Gui, Widgets, Network (TLS through Schannel), Test, Xml, Concurrent and the
# windows and offscreen platform plugins. Every third-party library comes from Qt's own tree, so the SDK does not
# depend on what the mingw sysroot happens to hold. moc, rcc and uic are the machine's Qt of the same version.
# No tablet events: the dfsg tarball leaves out wintab. OpenGL stays (loaded at run time): the 6.4 windows plugin
# does not build without it. No Direct2D: the DirectWrite 3 font database is built only with it, so GDI fonts.
cmake -S "$SRC" -B "$BUILD" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DQT_BUILD_MANUAL_TESTS=OFF \
  -DBUILD_SHARED_LIBS=ON \
  -DFEATURE_tabletevent=OFF \
  -DFEATURE_openssl=OFF -DFEATURE_schannel=ON -DFEATURE_gssapi=OFF -DFEATURE_libproxy=OFF \
  -DFEATURE_brotli=OFF -DFEATURE_zstd=OFF \
  -DFEATURE_sql=OFF -DFEATURE_dbus=OFF -DFEATURE_printsupport=OFF \
  -DFEATURE_vulkan=OFF -DFEATURE_direct2d=OFF -DFEATURE_directwrite3=OFF \
  -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF \
  -DFEATURE_system_freetype=OFF -DFEATURE_freetype=ON -DFEATURE_system_harfbuzz=OFF \
  -DFEATURE_system_pcre2=OFF -DFEATURE_system_doubleconversion=OFF -DFEATURE_system_libb2=OFF \
  -DFEATURE_system_md4c=OFF -DFEATURE_icu=OFF
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD"
