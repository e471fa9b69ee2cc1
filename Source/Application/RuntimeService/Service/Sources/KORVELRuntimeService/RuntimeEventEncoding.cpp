/*
 * Serialises JSON documents to compact text for events and log lines, turning the JSON library's
 * type error into EncodingError.
 */
#include "KORVELRuntimeService/RuntimeEventEncoding.h"

namespace korvel::runtime {

namespace {

template <class Document>
std::string dumpStrictly(const Document& document) {
    try {
        // An indent of -1 keeps the text on one line, and strict handling throws on invalid UTF-8
        // instead of replacing it.
        return document.dump(-1, ' ', false, JSON::error_handler_t::strict);
    } catch (const JSON::type_error& error) {
        throw EncodingError(error.what());
    }
}

}  // namespace

std::string encodeRuntimeEvent(const RuntimeEvent& event) { return dumpStrictly(toOrderedJSON(event)); }

std::string encodeLogJSON(const JSON& value) { return dumpStrictly(value); }

std::string encodeLogJSON(const OrderedJSON& value) { return dumpStrictly(value); }

}  // namespace korvel::runtime
