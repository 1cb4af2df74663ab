// The one translation unit that compiles Asio, Asio's SSL layer and Beast
// (the other units are built with *_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
