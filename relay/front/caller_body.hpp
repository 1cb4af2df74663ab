#pragma once
// The body of a caller's request: a string that grows with the bytes that arrive.
// Beast's string_body reserves the whole Content-Length up front, so a caller that
// announces a gigabyte and sends three bytes would cost a gigabyte of address space.
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>

namespace quorvane::relay {

struct CallerBody {
  using value_type = std::string;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      std::size_t size = boost::asio::buffer_size(buffers);
      std::size_t before = body_.size();
      body_.resize(before + size);
      error = {};
      return boost::asio::buffer_copy(boost::asio::buffer(body_.data() + before, size), buffers);
    }

    void finish(boost::system::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };

  using writer = boost::beast::http::string_body::writer;
};

using CallerRequest = boost::beast::http::request<CallerBody>;

}  // namespace quorvane::relay
