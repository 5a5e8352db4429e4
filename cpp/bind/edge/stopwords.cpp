/*
 * Builds the keyword-search skip set from the store's current STOPWORDS attribute, keeping its str
 * members and quietly dropping every other member.
 */
#include "bind/edge/stopwords.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"

namespace tv::bind {

memory::StopWords stopwords_of(nb::handle store) {
    memory::StopWords words;
    nb::object given = attr(store, "STOPWORDS");
    for (nb::handle w : iterate(given))
        if (PyUnicode_Check(w.ptr())) words.insert(from_py_str(w));
    return words;
}

}  // namespace tv::bind
