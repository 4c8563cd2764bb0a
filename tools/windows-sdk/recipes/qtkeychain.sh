# QtKeychain 0.15 for Qt 6 on the Windows credential store (Credential Manager), without its translations.
# Its Windows part passes MSVC's /utf-8, which GCC takes for a file name (GCC reads UTF-8 sources anyway).
sed -i 's|add_definitions( /utf-8 -DUNICODE )|add_definitions( -DUNICODE )|' qtkeychain/CMakeLists.txt
grep -q 'add_definitions( -DUNICODE )' qtkeychain/CMakeLists.txt
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_WITH_QT6=ON -DUSE_CREDENTIAL_STORE=ON -DBUILD_TRANSLATIONS=OFF -DBUILD_TEST_APPLICATION=OFF \
  -DBUILD_SHARED_LIBS=ON
cmake --build "$BUILD" -j "$JOBS"
cmake --install "$BUILD"
