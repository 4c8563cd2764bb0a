# cpp-httplib as its single header, with TLS through the SDK's OpenSSL and compression through its zlib; the
# .pc file says so in the same way Debian's does.
mkdir -p "$PREFIX/include" "$PREFIX/lib/pkgconfig"
cp httplib.h "$PREFIX/include/"
cat > "$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$PREFIX
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library
Version: 0.11.4
Requires: openssl >= 3.0, zlib
Libs: -lws2_32 -lcrypt32 -lcryptui
Cflags: -I\${includedir} -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
PC
