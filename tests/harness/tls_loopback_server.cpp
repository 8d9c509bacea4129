/*
 * Serves HTTPS on a kernel-chosen loopback port so tests can fetch from a local address. The
 * constructor builds a TLS context and installs a freshly generated self-signed certificate, also
 * written as PEM so clients can trust it. It then binds the listener and starts a thread running
 * serve. serve handles one connection at a time: it reads the request head, passes the target to
 * the handler, writes the answer, optionally stalls, then closes. The test and the thread share
 * only the atomic stopping_ flag and requests_ counter. The destructor stops the thread before
 * closing the socket and freeing the context.
 */
#include "tls_loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace wayloft::testing {
namespace {

// Every setup failure becomes a std::runtime_error whose message names the step that failed.
[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("TLS test server: ") + what); }

// A P-256 key and a one-day certificate for IP 127.0.0.1, signed by itself.
void makeCertificate(SSL_CTX* context, const std::filesystem::path& pem) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (!key) fail("key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> keyOwner(key, &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    X509* x509 = certificate.get();
    // Version value 2 is the zero-based encoding of an X.509 v3 certificate, which is needed for
    // the extensions added below.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    // The start time is set one minute in the past so that a small clock difference does not make
    // the certificate not yet valid. The end is 86400 seconds, or one day, ahead.
    X509_gmtime_adj(X509_getm_notBefore(x509), -60);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, key);
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(x509, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // Subject and issuer are the same certificate, which makes it self-signed and lets the
    // extensions resolve against itself.
    X509V3_set_ctx(&v3, x509, x509, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!extension) fail("extension");
        X509_add_ext(x509, extension, -1);
        // X509_add_ext keeps its own copy of the extension, so this one is freed at the end of
        // each loop pass.
        X509_EXTENSION_free(extension);
    }
    if (X509_sign(x509, key, EVP_sha256()) == 0) fail("sign");
    if (SSL_CTX_use_certificate(context, x509) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1) fail("use");
    // The PEM holds only the certificate, not the key. Clients load it to trust this server.
    FILE* file = std::fopen(pem.c_str(), "w");
    if (!file) fail("certificate file");
    PEM_write_X509(file, x509);
    std::fclose(file);
}

}  // namespace

TlsLoopbackServer::TlsLoopbackServer(const std::filesystem::path& folder, Handler handler)
    : handler_(std::move(handler)), certificate_(folder / "server.pem") {
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) fail("context");
    context_ = context;
    makeCertificate(context, certificate_);

    // The address port stays zero, so the kernel picks a free port. getsockname reads it back into
    // address.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    // The port is converted from network byte order before url() and port() report it.
    port_ = ntohs(address.sin_port);
    // The thread starts last, so serve sees every member already initialized.
    thread_ = std::thread([this] { serve(); });
}

TlsLoopbackServer::~TlsLoopbackServer() {
    // stopping_ is set before the listener is shut down, so serve's loop ends on its next check.
    // Each poll waits at most 100 ms.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // The thread is joined before the socket is closed and the context freed, so serve never uses
    // either after release.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

std::string TlsLoopbackServer::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
}

std::string TlsLoopbackServer::response(int status, const std::string& body, const std::string& headers) {
    return "HTTP/1.1 " + std::to_string(status) + " Canned\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

void TlsLoopbackServer::serve() {
    // A client that stops reading must not end the test with SIGPIPE; blocked in this thread
    // alone, a write to it fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        // A timeout or error just loops back, so stopping_ is checked at least every 100 ms.
        if (::poll(&waiting, 1, 100) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
        SSL_set_fd(ssl, client);
        // A failed handshake skips straight to cleanup. It does not count as a request and the
        // handler is not called.
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[4096];
            // Reading stops at the end of the headers or when a read fails. Any request body is
            // not read.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            // The target lies between the first and second spaces of the request line. For
            // example, "GET /latest HTTP/1.1" gives "/latest".
            const auto start = request.find(' ') + 1;
            const std::string target = request.substr(start, request.find(' ', start) - start);
            // The count rises before the handler runs, so it includes requests whose answer has
            // not yet been written.
            ++requests_;
            const Answer answer = handler_(target);
            SSL_write(ssl, answer.bytes.data(), static_cast<int>(answer.bytes.size()));
            const auto until = std::chrono::steady_clock::now() + answer.stall;
            // The stall ends at the deadline, on shutdown, or once the client's socket becomes
            // readable, which includes the client closing it.
            while (!stopping_ && std::chrono::steady_clock::now() < until) {
                pollfd peer{client, POLLIN, 0};
                if (::poll(&peer, 1, 50) > 0) break;  // the client gave up
            }
            SSL_shutdown(ssl);
        }
        // The OpenSSL error queue is cleared so that errors from one connection are not left
        // behind for the next.
        ERR_clear_error();
        SSL_free(ssl);
        ::close(client);
    }
}

}  // namespace wayloft::testing
