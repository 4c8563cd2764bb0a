# SQLite as sqlite3.dll from its amalgamation: the amalgamation is generated here with the machine's own compiler
# and tclsh (the autoconf cross build of the full tree does not work), then compiled once for Windows.
mkdir -p "$BUILD/host"
(cd "$BUILD/host" && "$SRC/configure" --disable-tcl >/dev/null && make -j "$JOBS" sqlite3.c)
flags=(-O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS4
  -DSQLITE_ENABLE_FTS5 -DSQLITE_ENABLE_RTREE -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_SECURE_DELETE
  -DSQLITE_ENABLE_UNLOCK_NOTIFY -DSQLITE_MAX_VARIABLE_NUMBER=250000 -DSQLITE_ENABLE_MATH_FUNCTIONS
  "-DSQLITE_API=__declspec(dllexport)")
x86_64-w64-mingw32-gcc-posix "${flags[@]}" -shared -o "$BUILD/sqlite3.dll" "$BUILD/host/sqlite3.c" \
  -Wl,--out-implib,"$BUILD/libsqlite3.dll.a"
mkdir -p "$PREFIX/bin" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
cp "$BUILD/sqlite3.dll" "$PREFIX/bin/"
cp "$BUILD/libsqlite3.dll.a" "$PREFIX/lib/"
cp "$BUILD/host/sqlite3.h" "$BUILD/host/sqlite3ext.h" "$PREFIX/include/"
cat > "$PREFIX/lib/pkgconfig/sqlite3.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: SQLite
Description: SQL database engine
Version: 3.40.1
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
PC
