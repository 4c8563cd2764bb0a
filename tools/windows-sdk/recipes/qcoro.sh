# QCoro 0.12 for Qt 6: the Core, Network and Test parts (no D-Bus, QML, Quick or WebSockets on this SDK), as
# static libraries: its DLL exports the awaiters of its headers only in part (QTimer's are missing).
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DUSE_QT_VERSION=6 -DBUILD_TESTING=OFF -DQCORO_BUILD_EXAMPLES=OFF -DBUILD_SHARED_LIBS=OFF \
  -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QTWEBSOCKETS=OFF
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD"
