/*
 * Checks the request bodies: encodeForm writes key=value parts sorted by key, joined by & and
 * percent-escaped, and linkForm and unlinkForm place their arguments under the keys of their
 * requests.
 */
#include <gtest/gtest.h>

#include "server/https_client.h"
#include "server/registration.h"

namespace quorvel::server {
namespace {

TEST(EncodeForm, EscapesAsFormsRequire) {
  struct Case {
    const char* why;
    Form form;
    const char* want;
  };
  // The percent sign itself is escaped, so "%20" becomes "%2520" and decodes to the same three
  // characters, not to a space.
  const Case cases[] = {
      {"empty form", {}, ""},
      {"keys in ascending order, joined by &", {{"sk", "2"}, {"c", "1"}}, "c=1&sk=2"},
      {"a space becomes +", {{"h", "my host"}}, "h=my+host"},
      {"unreserved bytes stay", {{"e", "A-z_0.9~"}}, "e=A-z_0.9~"},
      {"@ + & = % / : are escaped", {{"e", "a+b@c&d=e%f/g:h"}}, "e=a%2Bb%40c%26d%3De%25f%2Fg%3Ah"},
      {"a literal %20 is not taken for a space", {{"c", "%20"}}, "c=%2520"},
      {"line ends and tabs escaped", {{"sshk", "a\r\n\t"}}, "sshk=a%0D%0A%09"},
      {"bytes above 0x7f escaped one by one", {{"c", "\xc3\xa9"}}, "c=%C3%A9"},
      {"an empty value keeps its key", {{"h", ""}, {"sk", ""}}, "h=&sk="},
      {"keys are escaped too", {{"a b", "c"}}, "a+b=c"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeForm(c.form), c.want) << c.why;
}

TEST(RequestForms, KeysAndOrder) {
  EXPECT_EQ(encodeForm(linkForm("LK 1", "a@b.c", "pbx one", "SK", "ssh-rsa AAAA root@pbx")),
            "c=LK+1&e=a%40b.c&h=pbx+one&sk=SK&sshk=ssh-rsa+AAAA+root%40pbx");
  // A bare + would be decoded as a space and spoil the signature, hence %2B.
  EXPECT_EQ(encodeForm(unlinkForm("ab+/==", "SK")), "sg=ab%2B%2F%3D%3D&sk=SK")
      << "the signature's Base64 characters + / = are escaped";
}

}  // namespace
}  // namespace quorvel::server
