/*
 * Tests how the core's rule data files get into its folder: first the copy from the shipped
 * assets, then the update service that compares checksums and downloads replacements. The service
 * tests talk to a real HTTPS server on the loopback interface, whose certificate is made on the
 * spot and handed to the service. A test puts bodies under paths, runs the service, and compares
 * the files on disk and the order of the requested paths. The prefix /a/ stands for the primary
 * source, /b/ and /c/ for its mirrors.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/geo_data_files.h"
#include "client/core/mihomo/geo_data_update_service.h"

#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

// After httplib.h, which wants the sockets header before any other Windows header.
#include "tests/support/loopback_certificate.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

namespace vesk {

// What a failed comparison shows: the status with its error text.
void PrintTo(const GeoDataUpdateStatus &status, std::ostream *out)
{
    *out << "{running " << status.running << ", completed " << status.completed << ", file \""
         << status.fileName.toStdString() << "\", " << status.received << "/" << status.total << ", error \""
         << status.error.value_or(QStringLiteral("none")).toStdString() << "\"}";
}

namespace {

// Makes repeatable bytes: the same size and seed give the same content, and a shorter result is
// the beginning of a longer one with the same seed. Byte i is the seed plus (i * 31) % 97, so i =
// 4 adds 124 % 97 = 27. Different seeds give different checksums at equal size.
QByteArray content(qint64 size, char seed)
{
    QByteArray bytes(size, '\0');
    for (qint64 i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>(seed + (i * 31) % 97);
    }
    return bytes;
}

QString sha256(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// Creates the parent folders too, so the first file a test writes also makes the core or asset
// folder. The file is closed on return, so its bytes are on their way to disk before the tested
// code looks.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A missing or unreadable file gives an empty array. The callers here expect non-empty bytes, so
// such a file fails their comparison.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A loopback HTTPS server with a certificate made for this test; it serves what the test puts in `files`.
class HttpsOrigin {
public:
    explicit HttpsOrigin(const QTemporaryDir &dir)
    {
        const QString key = dir.filePath(QStringLiteral("key.pem"));
        const QString cert = dir.filePath(QStringLiteral("cert.pem"));
        test::writeLoopbackCertificate(cert, key);
        certificates = QSslCertificate::fromPath(cert);
        m_server = std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
        m_server->Get(R"(/.*)", [this](const httplib::Request &request, httplib::Response &response) {
            std::lock_guard lock(m_mutex);
            // Noted before the lookup, so a path answered with 404 appears in the list as well.
            requests.push_back(request.path);
            const auto found = files.find(request.path);
            if (found == files.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "application/octet-stream");
        });
        // Connections stay open for the whole case. Under wine a reply whose server closes the connection right
        // after it (cpp-httplib does after five requests on one connection) now and then loses its last
        // kilobytes in the client, which then ends with "Connection closed" short of the announced length.
        m_server->set_keep_alive_max_count(100);
        // Any free port will do, which keeps parallel runs from colliding. Binding happens before
        // the thread starts, so url() has the port as soon as the constructor returns.
        m_port = m_server->bind_to_any_port("127.0.0.1");
        // listen_after_bind() blocks until the server is stopped, hence a thread of its own.
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // Stopping a server whose loop has not started yet would leave the join waiting for ever.
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~HttpsOrigin()
    {
        // The stop must come before the join, as it is what makes the listening call return.
        m_server->stop();
        m_thread.join();
    }
    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path); }
    void put(const std::string &path, const QByteArray &body)
    {
        std::lock_guard lock(m_mutex);
        files[path] = body.toStdString();
    }
    // Returns a copy made under the lock, so the caller can walk it while the server takes further
    // requests.
    std::vector<std::string> served()
    {
        std::lock_guard lock(m_mutex);
        return requests;
    }

    QList<QSslCertificate> certificates;
    std::map<std::string, std::string> files;
    std::vector<std::string> requests;

private:
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    // The request handler runs on the server's threads while put() and served() are called from
    // the test, so all three take this lock.
    std::mutex m_mutex;
    int m_port = 0;
};

TEST(GeoDataFiles, CopiesMissingAndShortFilesFromTheAssets)
{
    QTemporaryDir dir;
    const QString core = dir.filePath(QStringLiteral("core/mihomo"));
    const QString assets = dir.filePath(QStringLiteral("assets"));
    const QByteArray shipped = content(kMinimumRuleDataSize + 10, 'a');
    writeBytes(assets + QStringLiteral("/GeoIP.dat"), shipped);
    // Four bytes are enough for this file: it is copied although it is far below the minimum that
    // GeoIP.dat has to reach.
    writeBytes(assets + QStringLiteral("/Country.mmdb"), "mmdb");
    // 900 KiB is below the minimum for rule data, so this file counts as cut and has to give way
    // to the shipped one.
    writeBytes(core + QStringLiteral("/GeoIP.dat"), content(900 * 1024, 'z'));
    // Opens the folder to group and others, so that the mode check below can only pass if the call
    // closes it.
    QFile::setPermissions(core, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
            | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // The first asset folder does not exist; the search has to pass over it and go on to the next.
    test::runTask(ensureBundledMihomoData(core, { dir.filePath(QStringLiteral("none")), assets }));
#ifndef _WIN32
    EXPECT_EQ(test::fileMode(core), 0700u) << "a core folder found open to others is closed";
#endif
    EXPECT_EQ(readBytes(core + QStringLiteral("/GeoIP.dat")), shipped);
    EXPECT_EQ(readBytes(core + QStringLiteral("/Country.mmdb")), "mmdb");
    // No asset folder holds GeoSite.dat. That is not an error, and no empty file is made in its
    // place.
    EXPECT_FALSE(QFileInfo::exists(core + QStringLiteral("/GeoSite.dat")));

    // A usable file stays as it is.
    const QByteArray own = content(kMinimumRuleDataSize, 'q');
    // The size is exactly the minimum, which shows that the limit itself still counts as usable.
    writeBytes(core + QStringLiteral("/GeoIP.dat"), own);
    test::runTask(ensureBundledMihomoData(core, { assets }));
    EXPECT_EQ(readBytes(core + QStringLiteral("/GeoIP.dat")), own);
}

// A cut or empty file left by an interrupted copy is replaced by the whole shipped copy, which takes its place in
// one step: a reader meanwhile finds the old file or the whole new one, never a part of it nor none, and nothing is
// left beside it.
TEST(GeoDataFiles, ACutOrEmptyFileIsReplacedWholeInOneStep)
{
    QTemporaryDir dir;
    const QString core = dir.filePath(QStringLiteral("core"));
    const QString assets = dir.filePath(QStringLiteral("assets"));
    // Large enough that the copy takes many looks of the reader.
    const QByteArray site = content(24 * 1024 * 1024, 's');
    const QByteArray ip = content(kMinimumRuleDataSize + 3, 'i');
    writeBytes(assets + QStringLiteral("/GeoSite.dat"), site);
    writeBytes(assets + QStringLiteral("/GeoIP.dat"), ip);
    writeBytes(assets + QStringLiteral("/Country.mmdb"), "mmdb");
    // The first 700 KiB of the shipped file, as an interrupted copy would leave them.
    const QByteArray cut = site.left(700 * 1024);
    writeBytes(core + QStringLiteral("/GeoSite.dat"), cut);
    writeBytes(core + QStringLiteral("/GeoIP.dat"), QByteArray());
    writeBytes(core + QStringLiteral("/Country.mmdb"), QByteArray());

    std::atomic<bool> copied { false };
    std::atomic<int> looks { 0 };
    std::vector<qint64> seen; // every size the reader found that was neither the old file's nor the new one's
    std::thread reader([&] {
        const QString target = core + QStringLiteral("/GeoSite.dat");
        while (!copied) {
            // Made anew on each turn, because a QFileInfo remembers what it has read and would go
            // on reporting the first size.
            QFileInfo file(target);
            // An absent file is noted as -1, so a copy that deleted the old file before writing
            // the new one would be caught too.
            const qint64 size = file.exists() ? file.size() : -1;
            if (size != cut.size() && size != site.size()) {
                seen.push_back(size);
            }
            ++looks;
        }
    });
    test::runTask(ensureBundledMihomoData(core, { assets }));
    copied = true;
    // The reader alone writes to the list of sizes, so it can be read without a lock once the
    // thread has been joined.
    reader.join();
    // The streamed text is evaluated only when the expectation fails, and then the list has a
    // first element for front() to return.
    EXPECT_TRUE(seen.empty()) << seen.size() << " looks of " << looks << " found a part or none, the first "
                              << seen.front() << " bytes";
    // Without this, a reader that hardly ran would leave the list empty and prove nothing.
    EXPECT_GT(looks.load(), 1);
    EXPECT_EQ(readBytes(core + QStringLiteral("/GeoSite.dat")), site);
    EXPECT_EQ(readBytes(core + QStringLiteral("/GeoIP.dat")), ip);
    EXPECT_EQ(readBytes(core + QStringLiteral("/Country.mmdb")), "mmdb");
    // Hidden files are listed as well, so a temporary file with a leading dot would also show.
    EXPECT_EQ(QDir(core).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        (QStringList { QStringLiteral("Country.mmdb"), QStringLiteral("GeoIP.dat"), QStringLiteral("GeoSite.dat") }));
}

// A shipped file larger than any rule data is not read into memory nor copied: the start fails with the reason
// and the file in the core's folder stays as it was.
TEST(GeoDataFiles, AShippedFileLargerThanAnyRuleDataIsRefused)
{
    QTemporaryDir dir;
    const QString core = dir.filePath(QStringLiteral("core"));
    const QString assets = dir.filePath(QStringLiteral("assets"));
    QDir().mkpath(assets);
    {
        // Sparse: it takes no room on the disk.
        QFile huge(assets + QStringLiteral("/GeoIP.dat"));
        ASSERT_TRUE(huge.open(QIODevice::WriteOnly));
        // One byte over the limit, 134217729 bytes, is the smallest size that has to be refused.
        ASSERT_TRUE(huge.resize(kMaximumRuleDataSize + 1));
    }
    const QByteArray cut = content(1000, 'c');
    writeBytes(core + QStringLiteral("/GeoIP.dat"), cut);
    try {
        test::runTask(ensureBundledMihomoData(core, { assets }));
        FAIL() << "no error";
    } catch (const StateError &error) {
        EXPECT_TRUE(error.message().endsWith(QStringLiteral("GeoIP.dat is larger than 134217728 bytes: no rule data")))
            << error.what();
    }
    EXPECT_EQ(readBytes(core + QStringLiteral("/GeoIP.dat")), cut);
    EXPECT_EQ(QDir(core).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("GeoIP.dat") });
}

class GeoDataServiceTest : public ::testing::Test {
protected:
    GeoDataServiceTest()
        : m_origin(m_dir)
        , m_folder(m_dir.filePath(QStringLiteral("mihomo")))
    { }

    // Each call builds a fresh service over the same folder and server. The first address of a
    // file is its primary source, the others are mirrors in the order they are tried. A test can
    // lower the size limit to have a download refused.
    std::unique_ptr<GeoDataUpdateService> service(qint64 maximum = 8 * 1024 * 1024)
    {
        GeoDataUpdateService::Options options;
        options.sources = {
            { QStringLiteral("GeoIP.dat"),
                { m_origin.url(QStringLiteral("/a/geoip.dat")), m_origin.url(QStringLiteral("/b/geoip.dat")),
                    m_origin.url(QStringLiteral("/c/geoip.dat")) } },
            { QStringLiteral("GeoSite.dat"),
                { m_origin.url(QStringLiteral("/a/geosite.dat")), m_origin.url(QStringLiteral("/b/geosite.dat")) } },
        };
        options.dataFolder = m_folder;
        // This folder is never created, so the data folder holds only what the test itself puts
        // there.
        options.assetFolders = QStringList { m_dir.filePath(QStringLiteral("no-assets")) };
        options.extraCertificates = m_origin.certificates;
        options.maximumFileSize = maximum;
        return std::make_unique<GeoDataUpdateService>(std::move(options));
    }
    // Puts up only the checksum, not the file, in the form "HASH  name". The hash is in capitals
    // while the tests compare with small letters, so the service has to accept either and report
    // the small ones.
    void publish(const std::string &file, const QByteArray &bytes)
    {
        m_origin.put(
            "/a/" + file + ".sha256sum", sha256(bytes).toUpper().toLatin1() + "  " + QByteArray(file.c_str()) + "\n");
    }

    // The order of these members matters: the server writes its key and certificate into the
    // folder while it is constructed, and it is stopped before the folder is removed.
    QTemporaryDir m_dir;
    HttpsOrigin m_origin;
    QString m_folder;
};

TEST_F(GeoDataServiceTest, ComparesWithThePrimaryChecksum)
{
    const QByteArray local = content(kMinimumRuleDataSize + 1, 'l');
    writeBytes(m_folder + QStringLiteral("/GeoIP.dat"), local);
    publish("geoip.dat", local);
    const QByteArray site = content(kMinimumRuleDataSize, 's');
    publish("geosite.dat", site);
    // A mirror's checksum never counts.
    m_origin.put("/b/geosite.dat.sha256sum", sha256(site).toLatin1());

    const GeoDataUpdateCheck check = test::runTask(service()->checkForUpdates());
    ASSERT_EQ(check.files.size(), 2);
    EXPECT_EQ(check.files[0].name, QStringLiteral("GeoIP.dat"));
    EXPECT_EQ(check.files[0].localSha256, sha256(local));
    EXPECT_EQ(check.files[0].remoteSha256, sha256(local));
    EXPECT_FALSE(check.files[0].updateAvailable());
    // GeoSite.dat is not on disk yet, which shows as size 0 and no local checksum. That makes it
    // the only entry in updates().
    EXPECT_EQ(check.files[1].localSize, 0);
    EXPECT_FALSE(check.files[1].localSha256.has_value());
    EXPECT_EQ(check.files[1].sourceUrl, m_origin.url(QStringLiteral("/a/geosite.dat")));
    EXPECT_EQ(check.updates().size(), 1);

    // The primary now answers 404. The mirror still offers the right checksum, but the check has
    // to fail rather than use it.
    m_origin.files.erase("/a/geosite.dat.sha256sum");
    try {
        test::runTask(service()->checkForUpdates());
        FAIL() << "no error";
    } catch (const StateError &error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Unable to check the latest GeoSite.dat: ")))
            << error.what();
    }
    // This time the request succeeds, but the body holds no hash, which must give a reason of its
    // own.
    m_origin.put("/a/geosite.dat.sha256sum", "no checksum here");
    try {
        test::runTask(service()->checkForUpdates());
        FAIL() << "no error";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Unable to check the latest GeoSite.dat: Invalid SHA-256 response"));
    }
}

TEST_F(GeoDataServiceTest, DownloadsFromTheNextSourceUntilOneVerifies)
{
    const QByteArray good = content(kMinimumRuleDataSize + 4096, 'g');
    const QByteArray old = content(kMinimumRuleDataSize + 1, 'o');
    writeBytes(m_folder + QStringLiteral("/GeoIP.dat"), old);
    publish("geoip.dat", good);
    // GeoSite.dat is not installed here, but the check asks for both files and would throw without
    // this checksum.
    publish("geosite.dat", content(10, 'x'));
    // The three sources differ in what is wrong: /a/ offers only the first 512 KiB, /b/ has the
    // right size but other bytes, and /c/ matches the published checksum.
    m_origin.put("/a/geoip.dat", content(512 * 1024, 'g'));
    m_origin.put("/b/geoip.dat", content(kMinimumRuleDataSize + 4096, 'w'));
    m_origin.put("/c/geoip.dat", good);

    auto updater = service();
    GeoDataUpdateCheck check = test::runTask(updater->checkForUpdates());
    check.files.removeLast(); // only GeoIP.dat
    QSignalSpy statuses(updater.get(), &GeoDataUpdateService::statusChanged);
    const GeoDataUpdateStatus end = test::runTask(updater->installUpdates(check));
    EXPECT_EQ(end, GeoDataUpdateStatus::success());
    EXPECT_EQ(readBytes(m_folder + QStringLiteral("/GeoIP.dat")), good);
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/GeoIP.dat.tmp")));
    EXPECT_FALSE(QFileInfo::exists(m_folder + QStringLiteral("/GeoIP.dat.bak")));
    const auto served = m_origin.served();
    // The checksum requests came earlier, so the last three entries are the downloads.
    const std::vector<std::string> downloads(served.end() - 3, served.end());
    EXPECT_EQ(downloads, (std::vector<std::string> { "/a/geoip.dat", "/b/geoip.dat", "/c/geoip.dat" }));
    ASSERT_FALSE(statuses.isEmpty());
    const auto first = statuses.first().first().value<GeoDataUpdateStatus>();
    EXPECT_TRUE(first.running);
    EXPECT_EQ(first.fileName, QStringLiteral("GeoIP.dat"));

    // Nothing left to update: the current status comes back and nothing is sent.
    statuses.clear();
    GeoDataUpdateCheck none;
    EXPECT_EQ(test::runTask(updater->installUpdates(none)), GeoDataUpdateStatus::success());
    EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(GeoDataServiceTest, AFailedInstallationKeepsTheOldFileAndSaysWhy)
{
    const QByteArray old = content(kMinimumRuleDataSize + 1, 'o');
    writeBytes(m_folder + QStringLiteral("/GeoIP.dat"), old);
    // Built by hand instead of through a check, with a checksum that fits none of the bodies below
    // and a mirror as its source, which is to be tried first.
    GeoDataFileUpdate update { QStringLiteral("GeoIP.dat"), old.size(), sha256(old), QString(64, QLatin1Char('a')),
        m_origin.url(QStringLiteral("/b/geoip.dat")) };
    m_origin.put("/a/geoip.dat", content(kMinimumRuleDataSize + 8, 'w'));
    // At 3 MiB it exceeds the 2 MiB limit this test gives the service.
    m_origin.put("/b/geoip.dat", content(3 * 1024 * 1024, 'b'));
    m_origin.put("/c/geoip.dat", content(kMinimumRuleDataSize + 16, 'c'));
    const GeoDataUpdateStatus end = test::runTask(service(2 * 1024 * 1024)->installUpdates({ { update } }));
    // A failed run is also marked as completed; only the error tells it from a successful one.
    EXPECT_TRUE(end.completed);
    EXPECT_FALSE(end.running);
    // The reason quoted is that of the last source tried. "Bad state: " appears twice because the
    // error of that source is wrapped in the one for the whole file.
    EXPECT_EQ(end.error.value_or(QString()).toStdString(),
        QStringLiteral("Bad state: All download sources failed for GeoIP.dat: Bad state: GeoIP.dat "
                       "SHA-256 verification failed")
            .toStdString());
    EXPECT_EQ(readBytes(m_folder + QStringLiteral("/GeoIP.dat")), old);
    // The too large file was refused before the next source was tried.
    const auto served = m_origin.served();
    // The source named in the update comes first, then the remaining ones in list order, with /b/
    // not tried a second time.
    EXPECT_EQ(std::vector<std::string>(served.end() - 3, served.end()),
        (std::vector<std::string> { "/b/geoip.dat", "/a/geoip.dat", "/c/geoip.dat" }));
}

TEST_F(GeoDataServiceTest, OnlyHttpsSourcesAreUsed)
{
    GeoDataUpdateService::Options options;
    // Nothing has to listen at this address, since the test wants the scheme itself to be refused.
    options.sources = { { QStringLiteral("GeoIP.dat"), { QStringLiteral("http://127.0.0.1:1/geoip.dat") } } };
    options.dataFolder = m_folder;
    options.assetFolders = QStringList();
    GeoDataUpdateService plain(std::move(options));
    try {
        test::runTask(plain.checkForUpdates());
        FAIL() << "no error";
    } catch (const StateError &error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("Only HTTPS sources are allowed"))) << error.what();
    }
}

TEST(GeoDataUpdateStatus, PercentNeedsAKnownTotal)
{
    GeoDataUpdateStatus status;
    // A total of 0 means that the size is unknown: the result is 0 whatever has been received,
    // with no division by zero.
    EXPECT_EQ(status.copyWith(5000, 0).percent(), 0);
    EXPECT_EQ(status.copyWith(50, 200).percent(), 25);
    // 500 of 200 would be 250 percent; the value is held at 100.
    EXPECT_EQ(status.copyWith(500, 200).percent(), 100);
}

} // namespace
} // namespace vesk
