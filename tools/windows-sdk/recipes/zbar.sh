# zbar's image scanner with its QR code reader only, as libzbar-0.dll behind zbar.h: no video, window, processor,
# other symbologies or bindings (nothing of that is used, and its Windows parts need a full autotools run).
# The QR reader turns the codes' text into UTF-8 through iconv, which Windows lacks: a small iconv over the
# system's code pages stands in for it.
mkdir -p "$BUILD/shim"
cat > "$BUILD/shim/config.h" <<'H'
#define ENABLE_QRCODE 1
#define HAVE_ERRNO_H 1
#define HAVE_INTTYPES_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_MEMORY_H 1
#define HAVE_STDINT_H 1
#define HAVE_SYS_STAT_H 1
#define HAVE_SYS_TYPES_H 1
#define ICONV_CONST
#define NO_STATS 1
#define PACKAGE_VERSION "0.23.92"
#define VERSION "0.23.92"
#define ZBAR_VERSION_MAJOR 0
#define ZBAR_VERSION_MINOR 23
#define ZBAR_VERSION_PATCH 92
#define ENABLE_NLS 0
#define __USE_UNIX98 1
H
cat > "$BUILD/shim/iconv.h" <<'H'
#ifndef VESK_ICONV_SHIM_H
#define VESK_ICONV_SHIM_H
#include <stddef.h>
typedef void *iconv_t;
iconv_t iconv_open(const char *to, const char *from);
size_t iconv(iconv_t cd, char **in, size_t *inleft, char **out, size_t *outleft);
int iconv_close(iconv_t cd);
#endif
H
cat > "$BUILD/shim/iconv.c" <<'C'
/* iconv for the names zbar's QR reader asks for, over Windows code pages; whole inputs only (as zbar uses it). */
#include "iconv.h"
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static UINT code_page(const char *name) {
  if (!strcmp(name, "UTF-8")) return CP_UTF8;
  if (!strcmp(name, "SJIS")) return 932;
  if (!strcmp(name, "BIG-5")) return 950;
  if (!strcmp(name, "CP437")) return 437;
  if (!strncmp(name, "ISO8859-", 8)) {
    int n = atoi(name + 8);
    if (n >= 1 && n <= 16 && n != 12) return 28590 + n;
  }
  return 0;
}

iconv_t iconv_open(const char *to, const char *from) {
  UINT f = code_page(from);
  if (code_page(to) != CP_UTF8 || f == 0 || !IsValidCodePage(f)) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  return (iconv_t)(uintptr_t)f;
}

size_t iconv(iconv_t cd, char **in, size_t *inleft, char **out, size_t *outleft) {
  UINT from = (UINT)(uintptr_t)cd;
  if (in == NULL || *in == NULL || *inleft == 0) return 0;
  if (*inleft > 0x7fffffff) { errno = E2BIG; return (size_t)-1; }
  DWORD flags = MB_ERR_INVALID_CHARS;
  int wide = MultiByteToWideChar(from, flags, *in, (int)*inleft, NULL, 0);
  if (wide == 0 && GetLastError() == ERROR_INVALID_FLAGS) {
    flags = 0;
    wide = MultiByteToWideChar(from, flags, *in, (int)*inleft, NULL, 0);
  }
  if (wide == 0) { errno = EILSEQ; return (size_t)-1; }
  WCHAR *buf = malloc(sizeof(WCHAR) * (size_t)wide);
  if (buf == NULL) { errno = ENOMEM; return (size_t)-1; }
  MultiByteToWideChar(from, flags, *in, (int)*inleft, buf, wide);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, buf, wide, NULL, 0, NULL, NULL);
  if (bytes <= 0 || (size_t)bytes > *outleft) { free(buf); errno = E2BIG; return (size_t)-1; }
  WideCharToMultiByte(CP_UTF8, 0, buf, wide, *out, bytes, NULL, NULL);
  free(buf);
  *in += *inleft;
  *inleft = 0;
  *out += bytes;
  *outleft -= (size_t)bytes;
  return 0;
}

int iconv_close(iconv_t cd) { (void)cd; return 0; }
C
# The format negotiation between a camera and a window links to the video part, which is left out.
cat > "$BUILD/shim/novideo.c" <<'C'
#include <zbar.h>
int zbar_video_init(zbar_video_t *video, unsigned long format) { (void)video; (void)format; return -1; }
C
cat > "$BUILD/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(zbar VERSION 0.23.92 LANGUAGES C)
set(Z "${ZBAR_SRC}/zbar")
add_library(zbar SHARED
  ${Z}/config.c ${Z}/error.c ${Z}/symbol.c ${Z}/image.c ${Z}/convert.c ${Z}/refcnt.c ${Z}/img_scanner.c
  ${Z}/scanner.c ${Z}/decoder.c ${Z}/misc.c ${Z}/decoder/qr_finder.c
  ${Z}/qrcode/qrdec.c ${Z}/qrcode/qrdectxt.c ${Z}/qrcode/rs.c ${Z}/qrcode/isaac.c ${Z}/qrcode/bch15_5.c
  ${Z}/qrcode/binarize.c ${Z}/qrcode/util.c shim/iconv.c shim/novideo.c)
target_include_directories(zbar PRIVATE shim "${ZBAR_SRC}/include" "${Z}")
target_compile_definitions(zbar PRIVATE HAVE_CONFIG_H)
set_target_properties(zbar PROPERTIES OUTPUT_NAME zbar RUNTIME_OUTPUT_NAME zbar-0 C_VISIBILITY_PRESET default)
install(TARGETS zbar RUNTIME DESTINATION bin ARCHIVE DESTINATION lib LIBRARY DESTINATION lib)
install(FILES "${ZBAR_SRC}/include/zbar.h" DESTINATION include)
# zbar.h includes its C++ wrappers (header-only) when read by C++.
install(DIRECTORY "${ZBAR_SRC}/include/zbar/" DESTINATION include/zbar FILES_MATCHING PATTERN "*.h"
  PATTERN "QZBar*.h" EXCLUDE PATTERN "zbargtk.h" EXCLUDE)
CM
cmake -S "$BUILD" -B "$BUILD/out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DVESK_WINDOWS_SDK="$PREFIX" \
  -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release -DZBAR_SRC="$SRC"
cmake --build "$BUILD/out" -j "$JOBS"
cmake --install "$BUILD/out"
mkdir -p "$PREFIX/lib/pkgconfig"
cat > "$PREFIX/lib/pkgconfig/zbar.pc" <<PC
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: zbar
Description: bar code scanning and decoding (QR codes)
Version: 0.23.92
Libs: -L\${libdir} -lzbar
Cflags: -I\${includedir}
PC
