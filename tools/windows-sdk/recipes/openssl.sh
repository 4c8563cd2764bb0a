# OpenSSL 3.0 as libcrypto-3-x64.dll and libssl-3-x64.dll. One `build_sw` target: the library and program targets
# built in parallel race on the same generated headers.
./Configure mingw64 shared no-tests \
  --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" \
  CC=x86_64-w64-mingw32-gcc-posix CXX=x86_64-w64-mingw32-g++-posix \
  AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib RC=x86_64-w64-mingw32-windres
make -j "$JOBS" build_sw
make install_sw
