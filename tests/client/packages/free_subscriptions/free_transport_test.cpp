/*
 * Exercises the free-subscription transport from its request signing and session handling to its
 * URL check and HTTP sending. The fixture shares one local test API across its tests and points
 * the process-wide transport at it before each test, putting the former settings back afterwards.
 * A fixture test typically chooses how the API behaves, runs a coroutine to its end with runTask
 * and compares the result or the error text. The plain tests below the fixture call the
 * transport's building blocks directly with fixed inputs, and the sending test brings an HTTP
 * server of its own.
 */
#include "client/core/errors/app_exception.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "tests/support/run_task.h"
#include "tests/support/standin_api.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRegularExpression>

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <random>
#include <thread>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

class FreeTransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here leaves SetUp before any setting is touched, and GoogleTest then
        // skips the test body.
        ASSERT_TRUE(api().isRunning()) << api().error().toStdString();
        // The transport is a singleton, so settings changed by a test would outlive it; they are
        // kept here for TearDown.
        m_saved = transport().settings();
        transport().setSettings(settingsFor(api().clientKey()));
    }
    void TearDown() override
    {
        transport().setSettings(m_saved);
        transport().setClock({});
    }

    static VeskFreeTransport &transport() { return VeskFreeTransport::instance(); }

    // Everything except the client key comes from the test API, so a test can spoil the key alone
    // and know that the key caused the refusal.
    FreeTransportSettings settingsFor(const QString &clientKey) const
    {
        FreeTransportSettings settings;
        settings.keyId = api().keyId();
        settings.clientKey = clientKey;
        settings.requestTag = api().requestTag();
        settings.sessionLabel = api().sessionLabel();
        settings.responseLabel = api().responseLabel();
        settings.hosts = { api().hostAndPort() };
        return settings;
    }

    // The failure text of `task`, or "" when it succeeded.
    template<typename T>
    static QString failureOf(QCoro::Task<T> task)
    {
        // Only AppException becomes text. An exception of another type leaves this function and
        // fails the test.
        try {
            runTask(std::move(task));
        } catch (const AppException &error) {
            return error.message();
        }
        // Success gives an empty text, so comparing with an expected message also fails when the
        // task did not fail at all.
        return QString();
    }

    // The API is created once for the suite, so what one test sets or causes there can still be
    // present in the next. Tests therefore set the behaviour they depend on themselves.
    static void SetUpTestSuite() { s_api = std::make_unique<test::StandinApi>(); }
    static void TearDownTestSuite() { s_api.reset(); }
    // Valid only between SetUpTestSuite and TearDownTestSuite; outside them the pointer is null.
    static test::StandinApi &api() { return *s_api; }

    static std::unique_ptr<test::StandinApi> s_api;
    FreeTransportSettings m_saved;
};

std::unique_ptr<test::StandinApi> FreeTransportTest::s_api;

TEST_F(FreeTransportTest, FetchesTheCatalogAndAVerifiedSubscriptionThroughSignedSessions)
{
    ASSERT_TRUE(api().setBehaviour({ { "tamper", "" },
        { "catalog", { { { "id", 1 }, { "name", "Free A" }, { "url", "https://a.example/sub" } } } },
        { "verified", "vless://uuid@node.example:443#节点 A\n" } }));

    const Json list = runTask(transport().catalog());
    ASSERT_TRUE(list.is_array());
    // This has to be an ASSERT: indexing a const Json array past its end is undefined, so the
    // checks below may not run on an empty list.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["name"], "Free A");
    EXPECT_EQ(list[0]["url"], "https://a.example/sub");
}

TEST_F(FreeTransportTest, ManagedSubscriptionIsDecryptedFromTheVerifiedDocument)
{
    ASSERT_TRUE(api().setBehaviour({ { "tamper", "" }, { "verified", "vless://uuid@node.example:443#节点 A\n" } }));
    FreeTransportSettings settings = settingsFor(api().clientKey());
    // The test API stays first because the request must reach it. The second entry is there to be
    // matched by the URL below, which writes the host with capitals and adds the default port 443,
    // so both differences must be ignored.
    settings.hosts = { api().hostAndPort(), u"api.vesk.test"_s };
    transport().setSettings(settings);

    // The known host is only recognised: the request goes to the primary host.
    const QString nodes
        = runTask(transport().fetchManagedSubscription(u"https://API.vesk.test:443/api/client/free-subscriptions/verified"_s));
    // The non-ASCII letter and the closing newline must come through decryption unchanged.
    EXPECT_EQ(nodes, u"vless://uuid@node.example:443#节点 A\n"_s);

    // The path equals the accepted one above, so the unknown host alone causes the refusal.
    EXPECT_EQ(failureOf(transport().fetchManagedSubscription(u"https://other.test/api/client/free-subscriptions/verified"_s)),
        u"Invalid free subscription URL"_s);
}

TEST_F(FreeTransportTest, SessionRequestCarriesTheSignedHeadersInOrder)
{
    ASSERT_TRUE(api().setBehaviour({ { "tamper", "" }, { "verified", "" } }));
    std::vector<FreeSecureHeaders> sent;
    std::vector<QString> bodies;
    // Wraps the real send: headers and body are copied into the vectors first and moved on
    // afterwards. In the other order the vectors would receive moved-from values.
    FreeSecureSend recording = [&sent, &bodies](QString method, QString url, FreeSecureHeaders headers, QString body) {
        sent.push_back(headers);
        bodies.push_back(body);
        return VeskFreeTransport::send(std::move(method), std::move(url), std::move(headers), std::move(body));
    };
    // A ciphertext of exactly the 16-byte tag opens to the empty text.
    EXPECT_EQ(runTask(transport().fetch(u"verified"_s, recording)), QString());

    // One fetch makes two requests: sent[0] opens the session and sent[1] asks for the document
    // with it.
    ASSERT_EQ(sent.size(), 2u);
    QStringList names;
    for (const auto &[name, value] : sent[0]) {
        names << name;
    }
    // Headers travel as a list of pairs, so this comparison fixes their order as well as their
    // names.
    EXPECT_EQ(names,
        QStringList({ u"X-Vesk-Key-ID"_s, u"X-Vesk-Time"_s, u"X-Vesk-Nonce"_s, u"X-Vesk-Session"_s,
            u"X-Vesk-Signature"_s, u"Content-Type"_s }));
    EXPECT_EQ(sent[0][0].second, api().keyId());
    // No token exists while the session is being opened, so the session header is present but
    // empty; the second request must carry the token received.
    EXPECT_EQ(sent[0][3].second, QString());
    EXPECT_EQ(bodies[0], u"{}"_s);
    EXPECT_FALSE(sent[1][3].second.isEmpty());
    EXPECT_EQ(bodies[1], QString());
    // The nonce is made anew for the second request, not reused from the session request.
    EXPECT_NE(sent[0][2].second, sent[1][2].second);

    // The stand-in checked both signatures (it answered 200) and saw the key id in clear.
    int sessions = 0;
    for (const auto &request : api().requests()) {
        if (request["path"] == "/api/client/free-subscriptions/secure/session") {
            ++sessions;
            // The default "" turns a missing header into a failed comparison instead of an
            // exception.
            EXPECT_EQ(request["headers"].value("X-Vesk-Key-ID", ""), api().keyId().toStdString());
        }
    }
    // At least one, not exactly one, because the API is shared by the suite and its record may
    // include sessions of other tests.
    EXPECT_GE(sessions, 1);
}

TEST_F(FreeTransportTest, RefusesTamperedExpiredAndUnsignedAnswers)
{
    struct Case {
        const char *what;
        Json behaviour;
        QString clientKey; // empty: the stand-in's key
        QString expected;
    };
    // A key of 32 bytes has the right length and is used for signing, so the refusal comes from
    // the API's signature check and not from the local key check.
    const QString otherKey = VeskFreeTransport::encode(QByteArray(32, 'k'));
    // The expected texts separate the stages: a bad session, a request not answered with the
    // wanted status, a failed decryption and a malformed catalog. Note that 204 is refused like
    // 302 and 503, although it is a success status. A session that expires in 0 seconds is already
    // over when it arrives.
    const std::vector<Case> cases {
        { "a changed byte in the ciphertext", { { "tamper", "ciphertext" } }, {},
            u"Encrypted subscription failed authentication"_s },
        { "an answer bound to another request", { { "tamper", "other_request" } }, {},
            u"Encrypted subscription failed authentication"_s },
        { "an expired session", { { "session_expires_in", 0 } }, {}, u"Invalid free subscription session"_s },
        { "a bad signature", {}, otherKey, u"Free subscription request unavailable"_s },
        { "a refused session", { { "session_status", 503 } }, {}, u"Free subscription request unavailable"_s },
        { "a redirect", { { "catalog_status", 302 } }, {}, u"Free subscription request unavailable"_s },
        { "no content", { { "catalog_status", 204 } }, {}, u"Free subscription request unavailable"_s },
        { "a catalog without a list", { { "catalog_document", R"({"subscriptions":{}})" } }, {},
            u"Invalid free catalog"_s },
    };
    for (const Case &c : cases) {
        // Puts every key the cases change back to its normal value. Without this, a case such as
        // "session_status" 503 would carry over and decide the result of the cases after it.
        ASSERT_TRUE(api().setBehaviour({ { "tamper", "" }, { "session_expires_in", 300 }, { "session_status", 200 },
            { "catalog_status", 200 }, { "catalog_document", nullptr }, { "catalog", Json::array() } }));
        // A case written with {} holds a null Json: it leaves the API's normal behaviour in place
        // and changes only the client key.
        if (!c.behaviour.is_null()) {
            ASSERT_TRUE(api().setBehaviour(c.behaviour));
        }
        transport().setSettings(settingsFor(c.clientKey.isEmpty() ? api().clientKey() : c.clientKey));
        EXPECT_EQ(failureOf(transport().catalog()), c.expected) << c.what;
    }
}

TEST_F(FreeTransportTest, WithoutAUsableClientKeyNothingIsSent)
{
    int calls = 0;
    // Would answer 200 without any network, so an error seen below can't stem from a failed
    // connection, and each attempt to send is counted.
    FreeSecureSend counting = [&calls](QString, QString, FreeSecureHeaders, QString) -> QCoro::Task<FreeSecureResponse> {
        ++calls;
        co_return FreeSecureResponse { 200, u"{}"_s };
    };
    // An empty key, one byte too few, one byte too many, and text that is not base64: only a key
    // that decodes to exactly 32 bytes is usable.
    for (const QString &key : { QString(), VeskFreeTransport::encode(QByteArray(31, 'a')),
             VeskFreeTransport::encode(QByteArray(33, 'a')), u"not*base64"_s }) {
        transport().setSettings(settingsFor(key));
        EXPECT_FALSE(transport().isAvailable());
        EXPECT_EQ(failureOf(transport().fetch(u"catalog"_s, counting)), u"Free subscription authorization unavailable"_s);
    }
    EXPECT_EQ(calls, 0);
}

TEST(FreeTransportSession, TokenLengthAndExpiryBounds)
{
    // The time is passed in, so the expiry bounds can be tested to the second without the real
    // clock.
    const qint64 now = 1'800'000'000;
    // Puts the expiry in as raw text, which lets a case write a fraction such as 1.5 where a whole
    // number belongs.
    auto session = [](const QString &token, const QString &expires) {
        return u"{\"version\":1,\"token\":\"%1\",\"expires_at\":%2}"_s.arg(token, expires);
    };
    // Both limits at once: 512 characters is the longest token accepted, and now + 1 the earliest
    // expiry.
    EXPECT_EQ(VeskFreeTransport::sessionToken(session(QString(512, u'a'), QString::number(now + 1)), now).size(), 512);
    // Just past the limits: 513 characters, an empty token, and an expiry equal to now. The
    // version 2 body has a later expiry (1.9 against 1.8 thousand million), so its version is the
    // only thing wrong.
    for (const QString &body : { session(QString(513, u'a'), QString::number(now + 1)),
             session(QString(), QString::number(now + 1)), session(u"t"_s, QString::number(now)),
             session(u"t"_s, u"1.5"_s), u"{\"version\":2,\"token\":\"t\",\"expires_at\":1900000000}"_s, u"[]"_s,
             u"not json"_s }) {
        try {
            VeskFreeTransport::sessionToken(body, now);
            ADD_FAILURE() << "accepted " << body.toStdString();
        } catch (const FormatError &error) {
            EXPECT_EQ(error.message(), u"Invalid free subscription session"_s);
        }
    }
}

TEST(FreeTransportEnvelope, ShapeIsCheckedBeforeDecryption)
{
    const VeskFreeTransport &transport = VeskFreeTransport::instance();
    const QByteArray key(32, 's');
    const QString iv12 = VeskFreeTransport::encode(QByteArray(12, 'i'));
    // One flaw per envelope: a ciphertext of 15 bytes, shorter than the 16-byte tag; an IV of 16
    // bytes instead of 12; a wrong version; another algorithm; and an array instead of an object.
    const std::vector<QString> bodies {
        u"{\"v\":1,\"alg\":\"A256GCM\",\"iv\":\"%1\",\"ciphertext\":\"%2\"}"_s.arg(
            iv12, VeskFreeTransport::encode(QByteArray(15, 'c'))),
        u"{\"v\":1,\"alg\":\"A256GCM\",\"iv\":\"%1\",\"ciphertext\":\"%2\"}"_s.arg(
            VeskFreeTransport::encode(QByteArray(16, 'i')), VeskFreeTransport::encode(QByteArray(32, 'c'))),
        u"{\"v\":2,\"alg\":\"A256GCM\",\"iv\":\"%1\",\"ciphertext\":\"%2\"}"_s.arg(
            iv12, VeskFreeTransport::encode(QByteArray(32, 'c'))),
        u"{\"v\":1,\"alg\":\"A128GCM\",\"iv\":\"%1\",\"ciphertext\":\"%2\"}"_s.arg(
            iv12, VeskFreeTransport::encode(QByteArray(32, 'c'))),
        u"[1]"_s,
    };
    for (const QString &body : bodies) {
        try {
            transport.decryptResponse(body, key, "canonical");
            ADD_FAILURE() << "opened " << body.toStdString();
        } catch (const FormatError &error) {
            // The made-up bytes could not be decrypted anyway, so the text matters: a failed
            // decryption reports "Encrypted subscription failed authentication", whereas this one
            // shows that the shape was refused first.
            EXPECT_EQ(error.message(), u"Invalid encrypted subscription"_s) << body.toStdString();
        }
    }
}

TEST(FreeTransportHelpers, Base64UrlReadsPaddedAndUnpaddedText)
{
    // These bytes split into the 6-bit values 62, 63, 60 and 1, giving "-_8B". Ordinary base64
    // would give "+/8B", so both letters special to the URL alphabet are covered.
    const QByteArray bytes("\xfb\xff\x01", 3);
    EXPECT_EQ(VeskFreeTransport::encode(bytes), u"-_8B"_s);
    EXPECT_EQ(VeskFreeTransport::encode(QByteArray("ab")), u"YWI"_s);
    EXPECT_EQ(VeskFreeTransport::decode(u"YWI"_s), QByteArray("ab"));
    EXPECT_EQ(VeskFreeTransport::decode(u"YWI="_s), QByteArray("ab"));
    // Qt's base64 decoding skips invalid characters by default; here they must be an error.
    EXPECT_THROW(VeskFreeTransport::decode(u"YW*I"_s), FormatError);
    const QString nonce = VeskFreeTransport::nonce();
    // The length is checked apart from the pattern because "$" also matches before a closing
    // newline.
    EXPECT_EQ(nonce.size(), 32);
    EXPECT_TRUE(QRegularExpression(u"^[0-9a-f]{32}$"_s).match(nonce).hasMatch());
    EXPECT_NE(nonce, VeskFreeTransport::nonce());
    // RFC 4231 test case 2.
    EXPECT_EQ(VeskFreeTransport::mac("Jefe", "what do ya want for nothing?").toHex(),
        QByteArray("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(FreeTransportSend, BodyLimitAndNoRedirects)
{
    httplib::Server server;
    // Incompressible text, so that the limit is met whatever encoding the server chooses.
    std::string limit(12'582'912, 'a');
    std::mt19937 random(7);
    for (char &c : limit) {
        c = char('a' + random() % 26);
    }
    // The handlers use the text by reference from the server's thread, so it must live until that
    // thread is joined.
    server.Get("/exact", [&](const httplib::Request &, httplib::Response &res) { res.set_content(limit, "application/octet-stream"); });
    server.Get("/over", [&](const httplib::Request &, httplib::Response &res) {
        res.set_content(limit + "a", "application/octet-stream");
    });
    server.Get("/moved", [](const httplib::Request &, httplib::Response &res) {
        // Leads to an address that answers 200, so a followed redirect would show as 200 instead
        // of 301 below.
        res.status = 301;
        res.set_header("Location", "/exact");
    });
    // Binding comes before the thread starts, so the port is known when the base address is built.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&server] { server.listen_after_bind(); });
    const QString base = u"http://127.0.0.1:%1"_s.arg(port);

    // An error is caught and recorded so that the stop and join at the end are still reached;
    // destroying a joinable std::thread ends the process.
    try {
        const FreeSecureResponse exact = test::runTask(VeskFreeTransport::send(u"GET"_s, base + u"/exact"_s, {}, {}));
        EXPECT_EQ(exact.status, 200);
        EXPECT_EQ(exact.body.size(), 12'582'912);
    } catch (const AppException &error) {
        ADD_FAILURE() << error.what();
    }
    try {
        test::runTask(VeskFreeTransport::send(u"GET"_s, base + u"/over"_s, {}, {}));
        ADD_FAILURE() << "an oversized body was read";
    } catch (const FormatError &error) {
        EXPECT_EQ(error.message(), u"Free subscription response too large"_s);
    }
    const FreeSecureResponse moved = test::runTask(VeskFreeTransport::send(u"GET"_s, base + u"/moved"_s, {}, {}));
    EXPECT_EQ(moved.status, 301);

    // stop makes listen_after_bind return; without it, join would wait forever.
    server.stop();
    thread.join();
}

TEST(FreeTransportManagedUrl, RecognisesOnlyTheMakersVerifiedAddresses)
{
    const QStringList hosts { u"api.vesk.test"_s, u"api2.vesk.test"_s, u"api3.vesk.test"_s };
    // Accepted are outer spaces, capitals in scheme and host, the default port and both paths.
    // Each refused address but the last departs from an accepted one in a single part: port,
    // trailing slash, query, fragment, user name, scheme or host.
    const std::vector<std::pair<QString, bool>> cases {
        { u" https://api.vesk.test/api/client/free-subscriptions/verified "_s, true },
        { u"HTTPS://API3.Vesk.Test/api/client/free-subscriptions/secure/verified"_s, true },
        { u"https://api.vesk.test:443/api/client/free-subscriptions/verified"_s, true },
        { u"https://api.vesk.test:8443/api/client/free-subscriptions/verified"_s, false },
        { u"https://api.vesk.test/api/client/free-subscriptions/verified/"_s, false },
        { u"https://api.vesk.test/api/client/free-subscriptions/verified?x=1"_s, false },
        { u"https://api.vesk.test/api/client/free-subscriptions/verified#f"_s, false },
        { u"https://u@api.vesk.test/api/client/free-subscriptions/verified"_s, false },
        { u"http://api.vesk.test/api/client/free-subscriptions/verified"_s, false },
        { u"https://other.test/api/client/free-subscriptions/verified"_s, false },
        { u"not a url"_s, false },
    };
    for (const auto &[url, managed] : cases) {
        EXPECT_EQ(VeskFreeTransport::isManagedUrl(url, hosts), managed) << url.toStdString();
    }
}

} // namespace
} // namespace vesk
