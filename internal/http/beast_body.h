// PipeBody is a Beast body type whose parsed bytes go straight into a Pipe,
// so the engine streams request and response bodies instead of buffering
// them whole.
#ifndef QUARN_INTERNAL_HTTP_BEAST_BODY_H_
#define QUARN_INTERNAL_HTTP_BEAST_BODY_H_

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include <cstdint>
#include <string_view>

#include "internal/http/pipe.h"

namespace quarn::http {

struct PipeBody {
  using value_type = Pipe*;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& pipe) : pipe_(pipe) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        if (pipe_) pipe_->Push(std::string_view(static_cast<const char*>(b.data()), b.size()));
        n += b.size();
      }
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    // The parser makes its reader before the body is set: keep the slot.
    value_type& pipe_;
  };
};

}  // namespace quarn::http

#endif  // QUARN_INTERNAL_HTTP_BEAST_BODY_H_
