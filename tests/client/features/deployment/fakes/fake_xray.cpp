// Stand-in for the Xray core on a test server: "x25519" prints a fresh key pair, "version" the version
// (from the fakes' "xray-version" file when present), "run -test -format json -config FILE" accepts a
// file holding a JSON object. Every call is logged.

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kFakes = "/usr/local/share/vesk-fakes/";

// EVP_EncodeBlock writes padded standard base64 plus a closing NUL, so the buffer holds 4
// characters per started group of 3 bytes and one more. A 32-byte key needs 4 * 11 + 1 = 45; the
// returned length, 44, leaves out the NUL, and stripping the single '=' gives 43 characters.
std::string base64Url(const unsigned char *data, size_t size)
{
    std::vector<unsigned char> out(4 * ((size + 2) / 3) + 1);
    const int length = EVP_EncodeBlock(out.data(), data, int(size));
    std::string text(reinterpret_cast<char *>(out.data()), size_t(length));
    for (char &c : text) {
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    }
    while (!text.empty() && text.back() == '=') {
        text.pop_back();
    }
    return text;
}

int x25519()
{
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) <= 0 || EVP_PKEY_keygen(context, &key) <= 0) {
        std::cerr << "x25519 failed\n";
        return 1;
    }
    unsigned char privateKey[32];
    unsigned char publicKey[32];
    // Passed in as the buffer's capacity and overwritten with the number of bytes written, which
    // is what gets encoded.
    size_t privateSize = sizeof privateKey;
    size_t publicSize = sizeof publicKey;
    EVP_PKEY_get_raw_private_key(key, privateKey, &privateSize);
    EVP_PKEY_get_raw_public_key(key, publicKey, &publicSize);
    std::cout << "Private key: " << base64Url(privateKey, privateSize) << "\n"
              << "Public key: " << base64Url(publicKey, publicSize) << "\n";
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(context);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        // The inner block closes the log before a command runs, so a call that fails is recorded
        // too. Append mode keeps the lines of earlier runs.
        std::ofstream log(kFakes + "xray.log", std::ios::app);
        for (const auto &arg : args) {
            log << arg << ' ';
        }
        log << '\n';
    }
    if (args.size() == 1 && args[0] == "x25519") {
        return x25519();
    }
    if (args.size() == 1 && args[0] == "version") {
        std::ifstream file(kFakes + "xray-version");
        std::string version;
        // Reads one whitespace-delimited word; a missing or empty file fails the read and selects
        // the default.
        if (!(file >> version)) {
            version = "26.3.27";
        }
        std::cout << "Xray " << version << " (Xray, Penetrates Everything.) Custom (go1.24 linux/amd64)\n"
                  << "A unified platform for anti-censorship.\n";
        return 0;
    }
    // The values of args[2] and args[3] are not checked, just the count of six and the fixed words
    // around them.
    if (args.size() == 6 && args[0] == "run" && args[1] == "-test" && args[4] == "-config") {
        std::ifstream file(args[5]);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // With exceptions turned off, bad JSON comes back as a discarded value. An array such as
        // [] parses but is still refused below, since it is not an object.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (!file || parsed.is_discarded() || !parsed.is_object()) {
            std::cout << "Failed to start: main: failed to load config files: [" << args[5]
                      << "] > infra/conf: invalid JSON\n";
            return 23;
        }
        std::cout << "Configuration OK.\n";
        return 0;
    }
    std::cerr << "fake xray: unsupported command\n";
    return 1;
}
