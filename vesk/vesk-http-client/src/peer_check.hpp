// The peer check every libcurl request of this component runs before a socket exists, and
// the one-time libcurl start. Private to the component.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace vesk_http_client::detail {

// One request's peer rule and what it saw, plus the answer head's byte count.
struct Attempt {
  bool allow_private = false;
  bool refused_private = false;
  bool loopback_only = false;
  bool refused_not_loopback = false;
  std::size_t head_bytes = 0;
  std::size_t max_head = 0;
  bool head_too_long = false;
};

// CURLOPT_OPENSOCKETFUNCTION with an Attempt as its data: a refused address gets no SYN.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr);

// curl_global_init, once per process.
void global_init();

}  // namespace vesk_http_client::detail
