#pragma once
// Curl's callbacks for one transfer; each gets the transfer as its user pointer and runs on
// the worker that drives it.
#include <curl/curl.h>

#include <cstddef>

namespace corvane::UpstreamClient::transfers {

size_t onHeader(char* data, size_t size, size_t count, void* user);
size_t onBody(char* data, size_t size, size_t count, void* user);
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadNow);

}  // namespace corvane::UpstreamClient::transfers
