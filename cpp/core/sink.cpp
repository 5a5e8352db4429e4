/*
 * Supplies the default sink: every log and stderr line is discarded, and its one instance, made on
 * first use, is never destroyed.
 */
#include "core/sink.hpp"

#include "core/lifetime.hpp"

namespace tv {

namespace {
class NullSink final : public Sink {
public:
    void log(std::string_view, LogLevel, std::string_view) override {}
    void stderr_line(std::string_view) override {}
};
}  // namespace

Sink &null_sink() {
    static NullSink &sink = lifetime::immortal<NullSink>();
    return sink;
}

}  // namespace tv
