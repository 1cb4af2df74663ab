#pragma once
// The body of a caller's request: storage that grows in place with the bytes that
// arrive. Beast's string_body reserves the whole Content-Length up front, so a caller
// that announces a gigabyte and sends three bytes would cost a gigabyte of address
// space; a string that grows copies itself at each step.
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "core/byte_buffer.hpp"

namespace quorvane::relay {

struct CallerBody {
  using value_type = ByteBuffer;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& error) { error = {}; }

    // Bytes that were read straight into the body's room (see RequestReader) are
    // already in place and only taken in; others are appended.
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& error) {
      std::size_t size = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer piece = *it;
        if (piece.data() == body_.data() + body_.size() && piece.size() <= body_.capacity() - body_.size())
          body_.commit(piece.size());
        else
          body_.append(static_cast<const char*>(piece.data()), piece.size());
        size += piece.size();
      }
      error = {};
      return size;
    }

    void finish(boost::system::error_code& error) { error = {}; }

   private:
    value_type& body_;
  };
};

using CallerRequest = boost::beast::http::request<CallerBody>;

}  // namespace quorvane::relay
