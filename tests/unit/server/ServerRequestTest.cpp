// The pending request for an external PKI, and the certificate that comes back.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ServerFixture.h"
#include "x509/Inspection.h"
#include "x509/Validation.h"

namespace servertest {

using keywarden::KeywardenDaemonException;
using keywarden::Server;
using keywarden::SeverityError;
using testsupport::CapturedLog;
using testsupport::TestClock;

namespace {

using Coded = std::pair<int, std::string>;

class ServerRequest : public ServerTest {
  protected:
    [[nodiscard]] std::string pendingFiles() const {
        return std::string(exists(store().csrPath()) ? "csr " : "") +
               (exists(store().csrKeyPath()) ? "key " : "") +
               (exists(store().csrNetworkPath()) ? "network " : "");
    }
    /// A file with the certificate that a PKI makes of the pending request.
    [[nodiscard]] std::string certified(
        const testsupport::CertificateOptions& options = testsupport::CertificateOptions()) const {
        static const testsupport::IssuedCertificate issuer = testsupport::makeCertificate({});
        return scratch("certified.pem",
                       testsupport::certifyRequest(readFile(store().csrPath()), issuer, options));
    }
    Coded applyFailure(const std::string& path) {
        return codedFailureOf([&] { server().applyCrt(path); });
    }
    /// What must not change when applying fails. Of the key only a fingerprint: failures are printed.
    [[nodiscard]] std::string activeCertificate() const {
        const std::string activeId = active();
        return activeId + " " + filesOf(store(), activeId) + readFile(store().certPath(activeId)) +
               fingerprint(readFile(store().certKeyPath(activeId))) +
               readFile(store().certInfoPath(activeId)) + readFile(store().certNetworkPath(activeId));
    }
    /// A store with an active certificate and a pending request; the given failure changes no byte of the
    /// first.
    void expectFailureLeavesTheActiveCertificate(const Coded& expected, const std::string& path) {
        const std::string before = activeCertificate();
        callbacks->events.clear();
        EXPECT_EQ(expected, applyFailure(path));
        EXPECT_EQ(before, activeCertificate());
        EXPECT_TRUE(callbacks->events.empty());
    }
    void startWithRequest() {
        start();
        install("active.example");
        server().createCsr();
        ASSERT_EQ("csr key network ", pendingFiles());
    }
};

constexpr const char* kNetwork =
    "interface.0 eth0\nipv4.0.0 10.0.0.1\n"
    "fqdn.0 a\n";
constexpr const char* kNetworkLines = "includeFQDN yes\nnetworkInterface.0 eth0\nincludeIPv4.0 yes";

}  // namespace

// Making a request.

TEST_F(ServerRequest, FilesHaveTheirContentModeAndGroup) {
    setNetwork(kNetwork);
    configure(kNetworkLines);
    start().createCsr();
    const std::string csr = readFile(store().csrPath());
    EXPECT_EQ(0U, csr.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0));
    EXPECT_EQ("-----END CERTIFICATE REQUEST-----\n\n", csr.substr(csr.size() - 35));
    const std::string key = readFile(store().csrKeyPath());
    EXPECT_EQ("-----BEGIN PRIVATE KEY-----\n", key.substr(0, 28));
    EXPECT_EQ("-----END PRIVATE KEY-----\n\n", key.substr(key.size() - 27));
    EXPECT_EQ("HOSTNAME.1 a\nINTERFACE.1 eth0\neth0.1 10.0.0.1\n", readFile(store().csrNetworkPath()));
    EXPECT_EQ("0640 adm", rightsOf(store().csrKeyPath()));
    EXPECT_EQ("0644 daemon", rightsOf(store().csrPath()));
    EXPECT_EQ("0644 daemon", rightsOf(store().csrNetworkPath()));
}

TEST_F(ServerRequest, TracesComeInOrder) {
    start();
    std::vector<std::string> seen;
    {
        const CapturedTraces captured;
        server().createCsr();
        for (const std::string& line : captured.lines())
            if (line.rfind("Create csr", 0) == 0 || line.rfind(" ->", 0) == 0)
                seen.push_back(line);
    }
    const std::vector<std::string> expected = {"Create csr for service-" + id + "...", " -> Save the key...",
                                               " -> Save the CSR...", " -> Save the Network...",
                                               "Create csr for service-" + id + "... Done."};
    EXPECT_EQ(expected, seen);
}

TEST_F(ServerRequest, OverrideLeavesAddressesOutOfTheRequestButNotOutOfTheRecord) {
    setNetwork(kNetwork);
    configure(kNetworkLines);
    start();
    Server::OverrideStaticConfig override;
    override.excludeIpForAllNetworkInterfaces = true;
    std::string traces;
    {
        const CapturedTraces captured;
        server().createCsr(override);
        traces = captured.text();
    }
    EXPECT_EQ(0U, traces.rfind("Create csr for service-" + id + " with config overrided...\n", 0));
    EXPECT_NE(std::string::npos, traces.find("\nCreate csr for service-" + id + "... Done.\n"));
    EXPECT_NE(std::string::npos, server().getCsrInfo().find("DNS:a")) << server().getCsrInfo();
    EXPECT_EQ(std::string::npos, server().getCsrInfo().find("10.0.0.1")) << server().getCsrInfo();
    EXPECT_EQ("HOSTNAME.1 a\nINTERFACE.1 eth0\neth0.1 10.0.0.1\n", readFile(store().csrNetworkPath()));
}

TEST_F(ServerRequest, RequestWithoutOverrideHasTheAddresses) {
    setNetwork(kNetwork);
    configure(kNetworkLines);
    start().createCsr();
    EXPECT_NE(std::string::npos, server().getCsrInfo().find("10.0.0.1")) << server().getCsrInfo();
}

TEST_F(ServerRequest, NewRequestReplacesThePendingOneWithANewKey) {
    start().createCsr();
    const std::string key = fingerprint(readFile(store().csrKeyPath()));
    const std::string csr = readFile(store().csrPath());
    server().createCsr();
    EXPECT_NE(key, fingerprint(readFile(store().csrKeyPath())));
    EXPECT_NE(csr, readFile(store().csrPath()));
}

TEST_F(ServerRequest, HookIsAskedWithoutSelfsign) {
    const std::string hook = scratch("hook",
                                     "#!/bin/sh\necho \"$#:$1\" > \"$0.arguments\"\n"
                                     "echo 'CONFIG_KEY PRIME256V1'\necho 'CN hook.example'\n");
    ASSERT_EQ(0, ::chmod(hook.c_str(), 0755));
    configure("cnfHookFile " + hook);
    start().createCsr();
    EXPECT_EQ("1:" + id + "\n", readFile(hook + ".arguments"));
    EXPECT_NE(std::string::npos, server().getCsrInfo().find("CN=hook.example"));
}

TEST_F(ServerRequest, EarlierRequestIsGoneBeforeTheNewOneIsPrepared) {
    const std::string hook = scratch("hook", "#!/bin/sh\nls '" + store().csrPath() + "' '" +
                                                 store().csrKeyPath() + "' '" + store().csrNetworkPath() +
                                                 "' > \"$0.found\" 2> /dev/null\n"
                                                 "echo 'CONFIG_KEY PRIME256V1'\necho 'CN hook.example'\n");
    ASSERT_EQ(0, ::chmod(hook.c_str(), 0755));
    configure("cnfHookFile " + hook);
    start().createCsr();
    ASSERT_EQ("csr key network ", pendingFiles());
    server().createCsr();
    EXPECT_EQ("", readFile(hook + ".found"));
}

TEST_F(ServerRequest, FailureLeavesNoRequestAtAll) {
    start().createCsr();
    const std::string bad = scratch("bad.cnf", "CONFIG_KEY SECP521R1\nCN unit.example\n");
    configure("cnfFile " + bad);
    start();
    EXPECT_EQ((Coded{0, "Std exception caught while creating CSR for service '" + id +
                            "' Unsupported key format."}),
              codedFailureOf([this] { server().createCsr(); }));
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, FailureDiscardsTheEarlierRequest) {
    start().createCsr();
    const OnTrace meanwhile(" -> Save the key...",
                            [this] { ASSERT_EQ(0, ::mkdir(store().csrKeyPath().c_str(), 0700)); });
    EXPECT_EQ("Std exception caught while creating CSR for service '" + id + "' Impossible to write '" +
                  store().csrKeyPath() + "': a folder stands in its place",
              failureOf<KeywardenDaemonException>([this] { server().createCsr(); }));
    ASSERT_EQ(0, ::rmdir(store().csrKeyPath().c_str()));
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, NetworkThatCannotBeSavedFailsAndLeavesNoRequest) {
    std::string network = "interface.0 eth0\n";
    for (int i = 0; i < 200; ++i)
        network += "ipv4.0." + std::to_string(i) + " 10.0.0." + std::to_string(i) + "\n";
    setNetwork(network);
    configure("networkInterface.0 eth0\nincludeIPv4.0 yes");
    start();
    Server::OverrideStaticConfig override;
    override.excludeIpForAllNetworkInterfaces = true;
    {
        // Room for key and request, not for the network.
        const FileSizeLimit limit(2500);
        EXPECT_EQ("Std exception caught while creating CSR for service '" + id +
                      "' Impossible to change mode for " + store().csrNetworkPath(),
                  failureOf<KeywardenDaemonException>([&] { server().createCsr(override); }));
    }
    EXPECT_TRUE(CapturedLog::contains(
        SeverityError,
        "Failed to open network file: " + store().csrNetworkPath() + " for saving network information."))
        << CapturedLog::dump();
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, MakingARequestLeavesTheActiveCertificate) {
    start();
    const MadePair pair = install("active.example");
    const std::string before = activeCertificate();
    server().createCsr();
    EXPECT_EQ(before, activeCertificate());
}

// Describing it.

TEST_F(ServerRequest, DescriptionNamesSubjectAndKey) {
    start().createCsr();
    const std::string text = server().getCsrInfo();
    EXPECT_EQ(0U,
              text.rfind("subject_name C=US, ST=NC, L=Millbrook, O=Example, OU=Unit, CN=unit.example\n", 0))
        << text;
    EXPECT_NE(std::string::npos, text.find("public_key_size_bits 256\n")) << text;
}

TEST_F(ServerRequest, DescriptionWithoutARequestFails) {
    start();
    EXPECT_EQ("Std exception caught while getting server csr data for service '" + id +
                  "' Failed allocate memory for BIO buffer during loading csr file: " + store().csrPath(),
              failureOf<KeywardenDaemonException>([this] { (void)server().getCsrInfo(); }));
}

TEST_F(ServerRequest, DescriptionFailsAfterARestart) {
    start().createCsr();
    EXPECT_NE("", server().getCsrInfo());
    restart();
    EXPECT_EQ(0U,
              failureOf<KeywardenDaemonException>([this] {
                  (void)server().getCsrInfo();
              }).rfind("Std exception caught while getting server csr data for service '" + id + "' ", 0));
}

// Applying a certificate.

TEST_F(ServerRequest, AppliedCertificateIsInstalledWithTheRequestsKeyAndNetwork) {
    setNetwork(kNetwork);
    configure(kNetworkLines);
    start().createCsr();
    const std::string key = fingerprint(readFile(store().csrKeyPath()));
    setNetwork("fqdn.0 renamed\n");
    const std::string path = certified();
    std::vector<std::string> traces;
    {
        const CapturedTraces captured;
        server().applyCrt(path);
        traces = captured.lines();
    }
    ASSERT_FALSE(traces.empty());
    EXPECT_EQ("Apply certificate from External PKI...", traces.front());
    EXPECT_EQ("Apply certificate from External PKI... done.", traces.back());
    EXPECT_EQ(readFile(path) + "\n", readFile(store().certPath(active())));
    EXPECT_EQ(key, fingerprint(readFile(store().certKeyPath(active()))));
    EXPECT_EQ("HOSTNAME.1 a\nINTERFACE.1 eth0\neth0.1 10.0.0.1\n",
              readFile(store().certNetworkPath(active())));
    EXPECT_EQ("0640 adm", rightsOf(store().certKeyPath(active())));
    EXPECT_EQ("", pendingFiles());
    EXPECT_TRUE(server().isCertificateCASigned());
    EXPECT_EQ(std::vector<std::string>{"new " + active()}, callbacks->events);
}

TEST_F(ServerRequest, ApplyWithoutAPathFails) {
    startWithRequest();
    expectFailureLeavesTheActiveCertificate({0, "Certificate path is empty."}, "");
    EXPECT_EQ("csr key network ", pendingFiles());
}

TEST_F(ServerRequest, ApplyOfAMissingFileFails) {
    startWithRequest();
    expectFailureLeavesTheActiveCertificate({0, "Certificate /nonexistent/file doesn't exit."},
                                            "/nonexistent/file");
    EXPECT_EQ("csr key network ", pendingFiles());
}

TEST_F(ServerRequest, ApplyOfWhatIsNoCertificateFailsWithCode9) {
    startWithRequest();
    const std::string path = scratch("text", "no certificate\n");
    expectFailureLeavesTheActiveCertificate(
        {9, "Certificate reading failed during applyCrt operation for service '" + id +
                "' Failed to read certificate from file: " + path},
        path);
    EXPECT_EQ("csr key network ", pendingFiles());
}

TEST_F(ServerRequest, ApplyOfAFifoFailsAtOnceWithCode9) {
    startWithRequest();
    const std::string path = sandbox().path("scratch/" + id + "/fifo");
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    expectFailureLeavesTheActiveCertificate(
        {9, "Certificate reading failed during applyCrt operation for service '" + id +
                "' Impossible to read the file '" + path + "': It is not a regular file"},
        path);
}

TEST_F(ServerRequest, ApplyWithoutARequestFailsWithCode21) {
    start();
    install("active.example");
    const std::string path = scratch("stranger.pem", makePair("stranger.example").certificatePem);
    expectFailureLeavesTheActiveCertificate(
        {21, "Not able to create the CSR for service '" + id +
                 "' Failed allocate memory for BIO buffer during loading csr file: " + store().csrPath()},
        path);
}

TEST_F(ServerRequest, ApplyWithAnUnreadableRequestFailsWithCode21AndRemovesIt) {
    startWithRequest();
    const std::string path = certified();
    ASSERT_EQ(0, ::truncate(store().csrPath().c_str(), 40));
    expectFailureLeavesTheActiveCertificate(
        {21, "Not able to create the CSR for service '" + id +
                 "' Failed to read csr from BIO buffer for file " + store().csrPath()},
        path);
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, RequestThatCannotBeReadForAMomentIsStillThere) {
    startWithRequest();
    const std::string path = certified();
    const uid_t owner = ::geteuid();
    ASSERT_EQ(0, ::chown(store().csrPath().c_str(), owner + 1, static_cast<gid_t>(-1)));
    EXPECT_EQ(21, applyFailure(path).first);
    ASSERT_EQ(0, ::chown(store().csrPath().c_str(), owner, static_cast<gid_t>(-1)));
    EXPECT_EQ("csr key network ", pendingFiles());
    server().applyCrt(path);
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, ApplyWithoutTheRequestsKeyFailsWithCode21AndRemovesIt) {
    startWithRequest();
    const std::string path = certified();
    ASSERT_EQ(0, ::unlink(store().csrKeyPath().c_str()));
    expectFailureLeavesTheActiveCertificate(
        {21, "Not able to create the CSR for service '" + id + "' Extract of private key from file failed."},
        path);
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, ApplyWithAFifoInTheKeysPlaceFailsAtOnceWithCode21) {
    startWithRequest();
    const std::string path = certified();
    ASSERT_EQ(0, ::unlink(store().csrKeyPath().c_str()));
    ASSERT_EQ(0, ::mkfifo(store().csrKeyPath().c_str(), 0600));
    expectFailureLeavesTheActiveCertificate(
        {21, "Not able to create the CSR for service '" + id + "' Extract of private key from file failed."},
        path);
    EXPECT_EQ("", pendingFiles());
}

TEST_F(ServerRequest, ApplyOfAnExpiredCertificateFails) {
    startWithRequest();
    testsupport::CertificateOptions options;
    options.notAfter = kNow - 1;
    expectFailureLeavesTheActiveCertificate(
        {0, "End date of Certificate you are trying to apply is beyond the current system"},
        certified(options));
    EXPECT_EQ("csr key network ", pendingFiles());
}

TEST_F(ServerRequest, ApplyOfACertificateThatEndedIn1948Fails) {
    startWithRequest();
    testsupport::CertificateOptions options;
    options.notBefore = -8000 * kDay;
    options.notAfter = -7900 * kDay;
    expectFailureLeavesTheActiveCertificate(
        {0, "End date of Certificate you are trying to apply is beyond the current system"},
        certified(options));
}

TEST_F(ServerRequest, CertificateThatEndsThisVerySecondIsApplied) {
    startWithRequest();
    testsupport::CertificateOptions options;
    options.notAfter = kNow;
    const std::string path = certified(options);
    server().applyCrt(path);
    EXPECT_EQ(readFile(path) + "\n", readFile(store().certPath(active())));
}

TEST_F(ServerRequest, ApplyOfACertificateForAnotherKeyFailsWithCode26) {
    startWithRequest();
    const std::string path = scratch("stranger.pem", makePair("stranger.example").certificatePem);
    expectFailureLeavesTheActiveCertificate({26, "Error in validating csr and crt"}, path);
    EXPECT_EQ("csr key network ", pendingFiles());
}

TEST_F(ServerRequest, ApplyWithAKeyThatIsNotTheRequestsFailsWithCode26) {
    startWithRequest();
    const std::string path = certified();
    const std::string key = scratch("stranger.key", makePair("stranger.example").keyPem);
    std::filesystem::copy_file(key, store().csrKeyPath(), std::filesystem::copy_options::overwrite_existing);
    expectFailureLeavesTheActiveCertificate({26, "Error in validating csr and crt"}, path);
}

TEST_F(ServerRequest, SecondApplyFindsNoRequestAnyMore) {
    startWithRequest();
    const std::string path = certified();
    server().applyCrt(path);
    EXPECT_EQ(21, applyFailure(path).first);
}

TEST_F(ServerRequest, AppliedCertificateReplacesAndRemovesTheEarlierOne) {
    start();
    const MadePair earlier = install("active.example");
    server().createCsr();
    server().applyCrt(certified());
    EXPECT_NE(earlier.id, active());
    EXPECT_EQ("", filesOf(store(), earlier.id));
}

}  // namespace servertest
