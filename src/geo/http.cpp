/*
 * Downloads a URL into memory through libcurl, bounded in size and time. http_get_with_retry loops
 * over http_get_once, which sets up a fresh handle, lets write_body collect the body in a Sink,
 * and turns the outcome into bytes or a message. A libcurl callback can only stop a transfer, not
 * say why, so write_body leaves flags in the Sink that are read afterwards. The cancel flag is
 * consulted before an attempt, during its pause and during its transfer.
 */
#include "geo/http.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <curl/curl.h>

#include "notation.hpp"

namespace korvath {
namespace {

// body never grows beyond limit; write_body relies on this when it subtracts the one from the
// other.
struct Sink {
    Bytes body;
    std::uint64_t limit = 0;
    bool too_large = false;
    bool out_of_memory = false;
};

// The size check lives here because a chunked response announces no length.
std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    Sink& sink = *static_cast<Sink*>(user);
    const std::size_t n = size * count;
    if (n > sink.limit - sink.body.size()) {
        sink.too_large = true;
        return 0;  // any other count than n aborts the transfer
    }
    try {
        sink.body.insert(sink.body.end(), data, data + n);
    } catch (...) {
        // An exception must not travel through libcurl's C code, so the failure is noted here and
        // reported after the transfer.
        sink.out_of_memory = true;
        return 0;
    }
    return n;
}

// Whether the URL's scheme is https, in any letter case.
bool is_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // Only ASCII capitals are folded, so the locale has no influence.
        const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
        if (c != scheme[i]) return false;
    }
    return true;
}

bool cancelled(const HttpSettings& s) { return s.cancel && s.cancel->load(); }

// Asked by the client now and then during a transfer; non-zero stops it.
int stop_when_cancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// The pause before an attempt, cut short by a cancel.
void pause_unless_cancelled(std::chrono::milliseconds pause, const HttpSettings& s) {
    if (!s.cancel) {
        std::this_thread::sleep_for(pause);
        return;
    }
    // The flag can only be polled, so a long pause is slept in slices: 500 ms takes about 25 of
    // them, and a cancel is noticed after roughly one. The last slice is shortened to end on time.
    constexpr std::chrono::milliseconds kSlice{20};
    const auto end = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); now < end && !cancelled(s); now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kSlice, end - now));
    }
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

}  // namespace

void http_init() {
    static std::once_flag once;
    // Threads arriving during the first call wait until it has finished.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Bytes> http_get_once(std::string_view url, const HttpSettings& s) {
    http_init();
    if (cancelled(s)) return fail("{}", http_cancelled_message);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail("could not create an HTTP client");
    CURL* c = easy.get();
    // A string_view need not end in a null character, which libcurl expects of a URL.
    const std::string u(url);
    Sink sink;
    sink.limit = s.body_limit;
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(c, CURLOPT_URL, u.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect from https to plain http would hand the rest of the exchange to anyone on
    // the way.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "korvath/0.1");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // signals cannot reach the right thread
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // the limit counts the decoded bytes
    // Refuses early when the announced length is already too large. For a compressed response that
    // length is the packed size, so write_body still has to count.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(s.body_limit));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    if (!s.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, s.ca_file.c_str());
    if (s.cancel) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
        // The cast drops const only to fit the void pointer; the callback restores it and merely
        // loads the flag, which s.cancel keeps alive during the call.
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(s.cancel.get()));
        // libcurl leaves the progress callback uncalled unless this is switched to 0.
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return std::move(sink.body);
    if (rc == CURLE_ABORTED_BY_CALLBACK && cancelled(s)) return fail("{}", http_cancelled_message);
    if (rc == CURLE_HTTP_RETURNED_ERROR) {
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        return fail("http status: {}", status);
    }
    // A stop by write_body reaches this point as a plain write error, so the Sink's flags must be
    // tested before the general messages below.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return fail("the response body is larger than request limit: {}", s.body_limit);
    }
    if (sink.out_of_memory) return fail("out of memory reading the response body");
    // This buffer usually says more than the code's fixed text, but libcurl may leave it empty.
    if (errbuf[0] != '\0') return Error{cut_message(errbuf)};
    return fail("{}", curl_easy_strerror(rc));
}

// Every kind of failure leads to the next attempt, a status such as 404 included. With the default
// pauses the waiting adds up to 3.5 s.
Result<Bytes> http_get_with_retry(std::string_view url, const HttpSettings& s) {
    Error last{""};
    for (const auto pause : s.pauses) {
        if (pause.count() > 0) pause_unless_cancelled(pause, s);
        // Tested after the pause, so a cancel that cut it short does not start another attempt.
        if (cancelled(s)) return fail("{}", http_cancelled_message);
        Result<Bytes> r = http_get_once(url, s);
        if (r) return r;
        last = std::move(r).take_error();
    }
    return last;
}

}  // namespace korvath
