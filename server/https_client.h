// The link tool's HTTPS form POST, on libcurl.
#pragma once

#include <map>
#include <string>

#include "common/result.h"

namespace quorvel::server {

// Form fields; the map keeps the keys in ascending order, each once.
using Form = std::map<std::string, std::string>;

// "k=v&k=v" in key order, keys and values escaped for application/x-www-form-urlencoded:
// letters, digits and "-._~" stay, a space becomes "+", every other byte becomes %XX.
std::string encodeForm(const Form& form);

// POSTs `body` as application/x-www-form-urlencoded to an https URL and returns the whole
// answer body, whatever the status code. The peer is checked against the system's trust roots;
// proxy variables of the environment are honoured. The error side names what failed.
Result<std::string> postForm(const std::string& url, const std::string& body);

}  // namespace quorvel::server
