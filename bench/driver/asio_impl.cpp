// The one translation unit of the driver that compiles Asio and Beast; the others
// are built with *_SEPARATE_COMPILATION, like the client's.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
