/*
 * Covers two guards on HTTP requests: which URLs may be used at all, and how many body bytes a GET
 * may take. The first is a pure check over a table of URLs. The second runs the shared GET against
 * a local server, with the size limit as its last argument.
 */
#include "client/core/net/bounded_body.h"
#include "client/core/net/http_get.h"
#include "tests/support/origin_server.h"
#include "tests/support/run_task.h"

#include <QNetworkAccessManager>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

TEST(SecureOrLoopbackUrl, PlainHttpOnlyToThisComputer)
{
    struct Case {
        const char *url;
        bool allowed;
    };
    const Case cases[] = {
        { "https://api.example.com/api", true },
        { "HTTPS://api.example.com", true },
        { "http://127.0.0.1:8080/api", true },
        { "http://127.8.9.10/api", true },
        { "http://[::1]:9000/", true },
        { "http://LOCALHOST/api", true },
        { "http://api.example.com/api", false },
        { "http://10.0.0.1/api", false },
        { "http://localhost.example.com/", false },
        { "http://127.0.0.1.nip.io/", false },
        { "ftp://127.0.0.1/", false },
        { "https:///path-only", false },
        { "", false },
    };
    for (const Case &item : cases) {
        SCOPED_TRACE(item.url);
        EXPECT_EQ(isSecureOrLoopbackUrl(QUrl(QString::fromUtf8(item.url))), item.allowed);
    }
}

// The limit is a byte count that is taken exactly: a body of that length passes, one byte more is cut
// (here through the shared GET, whose other readers' rows are in every_reader_test).
TEST(BoundedBody, ABodyOfExactlyTheLimitPassesAndOneByteMoreIsRefused)
{
    test::OriginServer origin(std::string(100'000, 'x'));
    QNetworkAccessManager manager;
    const HttpTimeouts timeouts { 10s, 10s, 10s, std::nullopt };

    const HttpResult exact = test::runTask(httpGet(&manager, QNetworkRequest(QUrl(origin.url())), timeouts, 100'000));
    EXPECT_EQ(exact.status, 200);
    EXPECT_EQ(exact.body.size(), 100'000);
    EXPECT_TRUE(exact.error.isEmpty());

    // Same server and body, with the limit one byte lower. The result then has neither status nor
    // partial body, so callers can't mistake a cut reply for a short one.
    const HttpResult over = test::runTask(httpGet(&manager, QNetworkRequest(QUrl(origin.url())), timeouts, 99'999));
    EXPECT_EQ(over.status, std::nullopt);
    EXPECT_TRUE(over.body.isEmpty());
    EXPECT_EQ(over.error, u"Reply too large (more than 99999 bytes)"_s);
}

} // namespace
} // namespace vesk
