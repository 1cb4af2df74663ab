// Input of the naming checker's self-test (scripts/lint.sh): scripts/check-names.py must
// report exactly the lines of naming_fixture.expected. Everything else here is allowed, and
// the two faults come last, so that a literal or comment read wrongly hides them.
#include <openssl/ssl.h>
#include <sys/stat.h>
#if defined(OPENSSL_VERSION_NUMBER) && parseURL
#endif
#define FIXTURE_LIMIT(x) ((x) + 1)

// HTTPClient and parseURL in a comment are prose.
/* So is requestID in a block comment,
   over two lines: class tunnelClient; */
namespace fixture {

class Registry;
struct Settings* current = nullptr;
template <class T, typename U>
struct Pair {
  friend class Registry;
};
const char* text = "requestID and HTTPClient in a string, \" escaped quote, class connection;";
const char* raw = R"x(parseURL)" requestID
struct outbound;)x";
const char16_t* wide = u"IPv6";
char quote = '\'';
char doubleQuote = '"';
long million = 1'000'000;
double ratio = 1.5e-3;
int fieldsWorthATable = FIXTURE_LIMIT(2);
long pageSize = ::sysconf(_SC_PAGESIZE);
SSL_CTX* context = SSL_CTX_new(TLS_client_method());
struct stat info {};
int lookUpURL = 0;  // NOLINT(readability-identifier-naming): an allowance, as for Beast's names
// NOLINTNEXTLINE(readability-identifier-naming)
int lookUpIP = 0;

class tunnelHelper;
int requestID = 0;

}  // namespace fixture
