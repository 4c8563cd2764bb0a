/*
 * Fetches documents over HTTPS in two signed steps and decrypts the answer. The client key signs a
 * session request, the returned token and that key give a session key, and the session key signs
 * the document request and yields the key that opens its envelope. The canonical text signed for
 * the document request is also the additional data of the decryption, so an answer opens only for
 * the request that caused it. The sender can be swapped per call; the default one makes a single
 * bounded request with its own network manager. Failures travel up as exceptions.
 */
#include "client/packages/free_subscriptions/free_transport.h"

#include "client/core/async/with_timeout.h"
#include "client/core/errors/app_exception.h"
#include "client/core/net/bounded_body.h"
#include "client/shared/json_text.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroSignal>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>

namespace vesk {

namespace {

// 12 * 1024 * 1024 bytes, that is 12 MiB.
constexpr qint64 kBodyLimit = 12'582'912;
constexpr int kConnectTimeoutMs = 15'000;
constexpr std::chrono::milliseconds kExchangeTimeout { 25'000 };
constexpr int kMaxTokenLength = 512;

const QString kSecurePath = QStringLiteral("/api/client/free-subscriptions/secure/");

QString fromEnvironment(const char *name, const QString &fallback)
{
    // A variable that is set but empty counts as unset, so the environment can replace a build
    // value but not blank it.
    const QByteArray value = qgetenv(name);
    return value.isEmpty() ? fallback : QString::fromUtf8(value);
}

QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// Decodes strictly: malformed sequences are a format error, never replacement characters.
QString strictUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder converts only when its result becomes a QString, so hasError() means something
    // only after this assignment. Being stateless, it does not hold back a sequence cut off at the
    // end for a later call.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw FormatError(QStringLiteral("Malformed UTF-8 text"));
    }
    return text;
}

// Decrypts and verifies in one go. The key must hold 32 bytes, because OpenSSL reads that many for
// AES-256 without being told the length; mac() yields exactly this size.
QByteArray aes256GcmOpen(
    const QByteArray &key, const QByteArray &iv, const QByteArray &aad, const QByteArray &cipher, const QByteArray &tag)
{
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    QByteArray plain(cipher.size(), Qt::Uninitialized);
    int length = 0;
    int tail = 0;
    auto *out = reinterpret_cast<unsigned char *>(plain.data());
    // The order matters: the IV length is set before the key and IV are loaded, the additional
    // data goes in (null output) before the ciphertext, and the tag is set before the final call,
    // which compares it. The first step to fail ends the chain, a null context included.
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
               reinterpret_cast<const unsigned char *>(iv.constData()))
            == 1
        && EVP_DecryptUpdate(
               ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()), int(aad.size()))
            == 1
        && EVP_DecryptUpdate(
               ctx.get(), out, &length, reinterpret_cast<const unsigned char *>(cipher.constData()), int(cipher.size()))
            == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tag.size()), const_cast<char *>(tag.constData()))
            == 1
        && EVP_DecryptFinal_ex(ctx.get(), out + length, &tail) == 1;
    // The buffer may already hold decrypted bytes here, but they are not authenticated until the
    // final call succeeds, so they are dropped with the throw.
    if (!ok) {
        throw FormatError(QStringLiteral("Encrypted subscription failed authentication"));
    }
    plain.truncate(length + tail);
    return plain;
}

Json parseObject(const QString &text)
{
    // Needs a name of its own, because the view passed to the parser points into these bytes.
    // Despite the method's name the result may be another JSON type, so callers test is_object()
    // themselves.
    const QByteArray bytes = text.toUtf8();
    return parseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())));
}

} // namespace

FreeTransportSettings FreeTransportSettings::fromBuild()
{
    FreeTransportSettings settings;
    settings.keyId = fromEnvironment("VESK_FREE_KEY_ID", QStringLiteral(VESK_FREE_KEY_ID));
    settings.clientKey = fromEnvironment("VESK_FREE_CLIENT_KEY", QStringLiteral(VESK_FREE_CLIENT_KEY));
    settings.requestTag = fromEnvironment("VESK_FREE_REQUEST_TAG", QStringLiteral(VESK_FREE_REQUEST_TAG)).toUtf8();
    // The line feed is added here, so the configured label comes without it. It separates the
    // label from the token when fetch() derives the session key.
    settings.sessionLabel
        = fromEnvironment("VESK_FREE_SESSION_LABEL", QStringLiteral(VESK_FREE_SESSION_LABEL)).toUtf8() + '\n';
    settings.responseLabel
        = fromEnvironment("VESK_FREE_RESPONSE_LABEL", QStringLiteral(VESK_FREE_RESPONSE_LABEL)).toUtf8();
    for (const QString &host : fromEnvironment("VESK_FREE_API_HOSTS", QStringLiteral(VESK_FREE_API_HOSTS))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        // "A.example, a.example,," gives the single host "a.example". The order is kept, since
        // request() uses the first host.
        const QString normalized = host.trimmed().toLower();
        if (!normalized.isEmpty() && !settings.hosts.contains(normalized)) {
            settings.hosts << normalized;
        }
    }
    return settings;
}

VeskFreeTransport::VeskFreeTransport()
    : m_settings(FreeTransportSettings::fromBuild())
    , m_now([] { return QDateTime::currentSecsSinceEpoch(); })
{ }

VeskFreeTransport &VeskFreeTransport::instance()
{
    static VeskFreeTransport transport;
    return transport;
}

void VeskFreeTransport::setApiHosts(const QStringList &hosts)
{
    m_settings.hosts.clear();
    for (const QString &host : hosts) {
        const QString normalized = host.trimmed().toLower();
        if (!normalized.isEmpty() && !m_settings.hosts.contains(normalized)) {
            m_settings.hosts << normalized;
        }
    }
}

void VeskFreeTransport::setClock(std::function<qint64()> nowSeconds)
{
    // An empty function brings back the system clock, so m_now can be called without a test.
    m_now = nowSeconds ? std::move(nowSeconds) : [] { return QDateTime::currentSecsSinceEpoch(); };
}

bool VeskFreeTransport::isAvailable() const
{
    try {
        // 32 bytes take 43 base64url characters without padding. A key that does not decode counts
        // as no key, not as an error.
        return decode(m_settings.clientKey).size() == 32 && !m_settings.hosts.isEmpty();
    } catch (const FormatError &) {
        return false;
    }
}

bool VeskFreeTransport::isManagedUrl(const QString &url) const
{
    return isManagedUrl(url, m_settings.hosts);
}

bool VeskFreeTransport::isManagedUrl(const QString &url, const QStringList &apiHosts)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // QUrl reports -1 when the address names no port, so ":443" passes and ":8443" does not.
    if (parsed.port() != -1 && parsed.port() != 443) {
        return false;
    }
    if (!parsed.userInfo().isEmpty() || parsed.hasQuery() || parsed.hasFragment()) {
        return false;
    }
    const QString host = parsed.host().toLower();
    if (host.isEmpty() || !apiHosts.contains(host, Qt::CaseInsensitive)) {
        return false;
    }
    // Compared in encoded form and in full, so a trailing slash or a further path segment makes
    // the address unmanaged.
    const QString path = parsed.path(QUrl::FullyEncoded);
    return path == QStringLiteral("/api/client/free-subscriptions/verified")
        || path == QStringLiteral("/api/client/free-subscriptions/secure/verified");
}

// HMAC-SHA256, so the result is 32 raw bytes. It serves both as a signature and as a way to derive
// the session and response keys.
QByteArray VeskFreeTransport::mac(const QByteArray &key, const QByteArray &text)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.constData(), int(key.size()), reinterpret_cast<const unsigned char *>(text.constData()),
        std::size_t(text.size()), out, &length);
    return QByteArray(reinterpret_cast<const char *>(out), int(length));
}

QString VeskFreeTransport::encode(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QByteArray VeskFreeTransport::decode(const QString &text)
{
    // Without the abort flag Qt would skip invalid characters and return bytes for damaged text.
    const auto result = QByteArray::fromBase64Encoding(
        text.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!result) {
        throw FormatError(QStringLiteral("Invalid base64url text"));
    }
    return *result;
}

QString VeskFreeTransport::nonce()
{
    unsigned char bytes[16];
    // The return value has to be tested: on failure the buffer holds no usable random bytes, and a
    // nonce made from it could repeat.
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw StateError(QStringLiteral("The secure random source failed"));
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes).toHex());
}

QString VeskFreeTransport::sessionToken(const QString &body, qint64 nowSeconds)
{
    const QString invalid = QStringLiteral("Invalid free subscription session");
    Json session;
    try {
        session = parseObject(body);
    } catch (const FormatError &) {
        // Replaces the parser's message, so a broken session answer gives the same error whichever
        // check it fails.
        throw FormatError(invalid);
    }
    if (!session.is_object()) {
        throw FormatError(invalid);
    }
    const auto version = session.find("version");
    const auto token = session.find("token");
    const auto expires = session.find("expires_at");
    // Only the JSON integer 1 is accepted, so 1.0 is refused here, while the envelope's "v" in
    // decryptResponse() may be written either way. The type tests come first because get() and
    // get_ref() throw on other types.
    if (version == session.end() || !version->is_number_integer() || version->get<qint64>() != 1
        || token == session.end() || !token->is_string() || expires == session.end() || !expires->is_number_integer()) {
        throw FormatError(invalid);
    }
    const QString text = fromUtf8(token->get_ref<const std::string &>());
    // A session that ends in the current second is already over: at 1000, an expiry of 1000 is
    // refused and 1001 accepted.
    if (text.isEmpty() || text.size() > kMaxTokenLength || expires->get<qint64>() <= nowSeconds) {
        throw FormatError(invalid);
    }
    return text;
}

QString VeskFreeTransport::decryptResponse(
    const QString &body, const QByteArray &sessionKey, const QByteArray &canonical) const
{
    const QString invalid = QStringLiteral("Invalid encrypted subscription");
    // Text that is not JSON leaves with the parser's own error; the message above covers wrong
    // fields and sizes.
    const Json envelope = parseObject(body);
    if (!envelope.is_object()) {
        throw FormatError(invalid);
    }
    const auto v = envelope.find("v");
    const auto alg = envelope.find("alg");
    const auto iv = envelope.find("iv");
    const auto ciphertext = envelope.find("ciphertext");
    if (v == envelope.end() || !v->is_number() || v->get<double>() != 1 || alg == envelope.end() || !alg->is_string()
        || alg->get_ref<const std::string &>() != "A256GCM" || iv == envelope.end() || !iv->is_string()
        || ciphertext == envelope.end() || !ciphertext->is_string()) {
        throw FormatError(invalid);
    }
    const QByteArray nonceBytes = decode(fromUtf8(iv->get_ref<const std::string &>()));
    const QByteArray data = decode(fromUtf8(ciphertext->get_ref<const std::string &>()));
    // The IV has to be 12 bytes, and the data must at least hold the 16-byte tag at its end. Data
    // of 116 bytes splits into 100 of ciphertext and 16 of tag; exactly 16 means an empty text.
    if (nonceBytes.size() != 12 || data.size() < 16) {
        throw FormatError(invalid);
    }
    // A separate label gives the response its own key, so the key that signs requests is not the
    // one that decrypts.
    const QByteArray responseKey = mac(sessionKey, m_settings.responseLabel);
    // The canonical text must match byte for byte what the document request signed. A different
    // time, nonce or token makes the tag check fail.
    const QByteArray plain
        = aes256GcmOpen(responseKey, nonceBytes, canonical, data.left(data.size() - 16), data.right(16));
    return strictUtf8(plain);
}

QCoro::Task<VeskFreeTransport::Exchange> VeskFreeTransport::request(
    QString name, QString token, QByteArray signingKey, QString body, FreeSecureSend send)
{
    // Only the session step is a POST; each other name is fetched with GET.
    const QString method = name == QLatin1String("session") ? QStringLiteral("POST") : QStringLiteral("GET");
    const QString path = kSecurePath + name;
    const QString time = QString::number(m_now());
    const QString requestNonce = nonce();
    // Seven parts joined by line feeds: tag, method, path, time, nonce, token and body hash. Time
    // and nonce are the same strings as in the headers below, since reading the clock or making a
    // nonce again would sign something other than what is sent. An empty token leaves an empty
    // line, and an empty body is still hashed. The host is not part of it.
    const QByteArray canonical = m_settings.requestTag + '\n' + method.toUtf8() + '\n' + path.toUtf8() + '\n'
        + time.toUtf8() + '\n' + requestNonce.toUtf8() + '\n' + token.toUtf8() + '\n' + sha256Hex(body.toUtf8());
    FreeSecureHeaders headers {
        { QStringLiteral("X-Vesk-Key-ID"), m_settings.keyId },
        { QStringLiteral("X-Vesk-Time"), time },
        { QStringLiteral("X-Vesk-Nonce"), requestNonce },
        { QStringLiteral("X-Vesk-Session"), token },
        { QStringLiteral("X-Vesk-Signature"), encode(mac(signingKey, canonical)) },
        { QStringLiteral("Content-Type"), QStringLiteral("application/json") },
    };
    const QString primary = m_settings.hosts.value(0);
    // value(0) returns an empty string when no host is set, which ends the request before anything
    // is sent.
    if (primary.isEmpty()) {
        throw FormatError(QStringLiteral("Free subscription authorization unavailable"));
    }
    auto task = send(method, QStringLiteral("https://") + primary + path, std::move(headers), std::move(body));
    FreeSecureResponse response = co_await std::move(task);
    // Other success codes such as 204 are refused too, and so are redirects, which the default
    // sender hands back unfollowed.
    if (response.status != 200) {
        throw FormatError(QStringLiteral("Free subscription request unavailable"));
    }
    co_return Exchange { std::move(response.body), canonical };
}

QCoro::Task<QString> VeskFreeTransport::fetch(QString name, FreeSecureSend send)
{
    if (!send) {
        send = &VeskFreeTransport::send;
    }
    QByteArray clientKey;
    try {
        clientKey = decode(m_settings.clientKey);
    } catch (const FormatError &) {
        // Falls through to the size check, so a malformed key and one of the wrong length end in
        // the same error.
        clientKey.clear();
    }
    if (clientKey.size() != 32) {
        throw FormatError(QStringLiteral("Free subscription authorization unavailable"));
    }
    // The session request carries no token yet and is signed with the client key itself. The
    // sender is passed as a copy because the second request needs it again.
    auto sessionTask = request(QStringLiteral("session"), QString(), clientKey, QStringLiteral("{}"), send);
    const Exchange session = co_await std::move(sessionTask);
    // Reads the clock again once the answer is there, so the time spent waiting counts against the
    // session's expiry.
    const QString token = sessionToken(session.body, m_now());
    const QByteArray sessionKey = mac(clientKey, m_settings.sessionLabel + token.toUtf8());
    auto documentTask = request(std::move(name), token, sessionKey, QString(), send);
    const Exchange document = co_await std::move(documentTask);
    // Takes the canonical text of the document request; that of the session request would not open
    // the envelope.
    co_return decryptResponse(document.body, sessionKey, document.canonical);
}

QCoro::Task<Json> VeskFreeTransport::catalog(FreeSecureSend send)
{
    auto task = fetch(QStringLiteral("catalog"), std::move(send));
    const QString text = co_await std::move(task);
    const Json document = parseObject(text);
    // The order of the tests matters: on a const JSON object, operator[] needs the key to exist,
    // so contains() has to come first.
    if (!document.is_object() || !document.contains("subscriptions") || !document["subscriptions"].is_array()) {
        throw FormatError(QStringLiteral("Invalid free catalog"));
    }
    co_return document["subscriptions"];
}

QCoro::Task<QString> VeskFreeTransport::fetchManagedSubscription(QString url, FreeSecureSend send)
{
    // The address only decides whether the fetch is allowed. The request itself goes to the first
    // configured host under the secure path, so each managed address leads to the same "verified"
    // document.
    if (!isManagedUrl(url)) {
        throw FormatError(QStringLiteral("Invalid free subscription URL"));
    }
    auto task = fetch(QStringLiteral("verified"), std::move(send));
    co_return co_await std::move(task);
}

namespace {

QCoro::Task<FreeSecureResponse> exchange(QString method, QString url, FreeSecureHeaders headers, QString body)
{
    // A client of its own: destroying it closes the connection on every way out.
    auto manager = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request { QUrl(url) };
    // A redirect comes back as a plain 3xx status, so the signed headers are not sent on to
    // another address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Ends a transfer that stalls after the caller's limit has given up on it.
    request.setTransferTimeout(int(kExchangeTimeout.count()));
    for (const auto &[name, value] : headers) {
        // A null value would drop the header; the session request sends an empty one on purpose.
        request.setRawHeader(name.toUtf8(), value.isEmpty() ? QByteArray("") : value.toUtf8());
    }
    const QByteArray payload = body.toUtf8();
    QNetworkReply *reply = manager->sendCustomRequest(request, method.toUtf8(), payload);
    // Cut as it arrives; the whole reply lasts no longer than the caller waits for it.
    BodyLimits limits;
    limits.maxBytes = kBodyLimit;
    limits.whole = kExchangeTimeout;
    BoundedBody bounded(reply, limits);
    bool connectLate = false;

    QTimer connecting;
    connecting.setSingleShot(true);
    // abort() makes the reply emit finished(), which resumes the wait below; the flag then tells
    // this end apart from other network errors. It is captured by reference and so has to outlive
    // the timer, which is declared after it.
    QObject::connect(&connecting, &QTimer::timeout, reply, [&connectLate, reply] {
        connectLate = true;
        reply->abort();
    });
    // Stopped by the arrival of the response headers, not by the connection alone, so the 15
    // seconds also cover a server that accepts and then says nothing.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &connecting, [&connecting] { connecting.stop(); });
    connecting.start(kConnectTimeoutMs);
    // Bounded: the connect timer ends a silent peer, the reader (and the caller's 25-second limit) the
    // whole exchange.
    co_await qCoro(reply, &QNetworkReply::finished);
    connecting.stop();
    bounded.finish();
    const bool tooLarge = bounded.stop() == BodyStop::tooLarge;
    // From here on the flag stands for both time limits, the connect timer's and the body
    // reader's.
    connectLate = connectLate || bounded.stop() == BodyStop::tooLong;
    const QByteArray received = bounded.takeBody();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QString errorString = reply->errorString();
    const QNetworkReply::NetworkError error = reply->error();
    reply->deleteLater();
    // The reasons found here are tested before the reply's own error, because an aborted reply
    // also reports an error and would otherwise surface as a general failure instead of a timeout.
    if (tooLarge) {
        throw FormatError(QStringLiteral("Free subscription response too large"));
    }
    if (connectLate) {
        throw TimeoutError(QStringLiteral("Free subscription request timed out"));
    }
    // A success status with a broken body (a failed decompression, a cut transfer) is no success.
    const int code = status.toInt();
    // Without a status there was no HTTP answer at all. A 404 also sets a reply error, yet it is
    // returned with its status, and request() turns it down; a 200 with an error throws here.
    if (!status.isValid() || (code >= 200 && code < 300 && error != QNetworkReply::NoError)) {
        throw AppException(errorString);
    }
    co_return FreeSecureResponse { status.toInt(), strictUtf8(received) };
}

} // namespace

QCoro::Task<FreeSecureResponse> VeskFreeTransport::send(
    QString method, QString url, FreeSecureHeaders headers, QString body)
{
    // The arguments move into the exchange's own coroutine frame, so it does not depend on this
    // one if the time limit ends the wait first.
    auto task = exchange(std::move(method), std::move(url), std::move(headers), std::move(body));
    co_return co_await withTimeout(std::move(task), kExchangeTimeout);
}

} // namespace vesk
