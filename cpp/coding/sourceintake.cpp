/*
 * Prepares one file's code chunks for storage. Each record gets its keywords enriched and, when it
 * has none, a content hash; a record with a hash also gets an embedding_id. If its hash has no
 * stored vector, it gets an embedding text built from its name, summary, content patterns,
 * question hints, keywords and line range. process_file_chunks then lets the context store compute
 * the file flow, embeds all pending texts in one batch call, caches the records by hash and stores
 * them. NativeIntakeStore holds the flow from prepare_file_chunks until the next
 * store_file_chunks, so the two must run in that order for each file.
 */
#include "coding/sourceintake.hpp"

#include <unordered_set>
#include <utility>

#include "coding/slicewright.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/ids.hpp"
#include "core/lifetime.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace tv::coding {

// --- Native vector store -----------------------------------------------------------

bool NativeIntakeVectors::has_vector(const std::string &agent_id, const std::string &hash_id) {
    return bank_.has_vector(agent_id, hash_id);
}

void NativeIntakeVectors::add_vectors(const std::string &agent_id,
                                      const std::vector<std::pair<std::string, Embedding>> &vectors) {
    // A failed write is logged by the store, which then keeps only what the
    // file holds; the records go on without vectors and are embedded again
    // by the next pass that meets their hash.
    bank_.add_vectors(agent_id, vectors);
}

// --- Native context store ----------------------------------------------------------

void NativeIntakeStore::prepare_file_chunks(const Value &chunks, const std::string &file_path) {
    // The flow is held until the next store_file_chunks, which consumes it.
    flow_ = CodingContextStore::file_flow(chunks, file_path);
}

void NativeIntakeStore::cache_chunks(const ChunkRefs &records) { store_.cache_chunks(records); }

Value NativeIntakeStore::store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                                           const std::string &language, const std::string &session_id,
                                           const std::optional<std::string> &file_hash) {
    // Clearing the saved flow here keeps it from carrying over to another file.
    std::optional<FileFlow> flow = std::exchange(flow_, std::nullopt);
    // With a file hash, the hashed store call takes the flow even when it is empty. Without one,
    // the flow-less overload is used when prepare_file_chunks was not called.
    if (file_hash)
        return store_.store_chunks_with_hash(agent_id, file_path, std::move(chunks), language, session_id,
                                             *file_hash, std::move(flow));
    if (!flow) return store_.store_file_chunks(agent_id, file_path, std::move(chunks), language, session_id);
    return store_.store_file_chunks(agent_id, file_path, std::move(chunks), std::move(*flow), language, session_id);
}

namespace {

// --- Reading record fields the way the host would -------------------------------------

[[noreturn]] void not_a_string(const Value &value) {
    throw TypeError("expected string or bytes-like object, got '" + host_type_name(value) + "'");
}

const Value *field(const Object &chunk, std::string_view key) { return chunk.find(key); }

// A field that a pattern reads: absent or false gives nothing; any other
// value must be text.
const std::string *pattern_field(const Object &chunk, std::string_view key) {
    // An absent field or a false one, such as empty content, gives nullptr. A true value that is
    // not text throws.
    const Value *value = field(chunk, key);
    if (!value || !value->truthy()) return nullptr;
    if (!value->is_string()) not_a_string(*value);
    return &value->as_string();
}

// --- Patterns --------------------------------------------------------------------------

const Regex &name_words() {
    // Splits identifiers into lowercase runs and capitalised words, e.g. "getUserName" gives get,
    // User and Name. Single letters are dropped later by the length test.
    static const Regex &re = lifetime::immortal<const Regex>("[a-z]+|[A-Z][a-z]*|[A-Z]+(?=[A-Z][a-z]|$)");
    return re;
}
const Regex &piece_words() {
    static const Regex &re = lifetime::immortal<const Regex>("[a-z]+|[A-Z][a-z]*");
    return re;
}
const Regex &decorator_names() {
    // Captures the decorator name with any dotted parts, e.g. "@app.route(" gives "app.route".
    static const Regex &re = lifetime::immortal<const Regex>(R"(@(\w+[\.\w]*))");
    return re;
}
const Regex &table_names() {
    // Captures a word quoted as the first argument of these calls, e.g. .insert("users" gives
    // users.
    static const Regex &re = lifetime::immortal<const Regex>(
        R"(\.(?:query|insert|update|delete|select|from)\s*\(\s*['"](\w+)['"])");
    return re;
}
const Regex &route_paths() {
    // Captures a route's path, e.g. @app.route('/api/users') gives /api/users.
    static const Regex &re = lifetime::immortal<const Regex>(R"(@\w+\.route\s*\(\s*['"]([^'"]+)['"])");
    return re;
}
const Regex &methods_lists() {
    // Captures the bracket contents of methods=[...]; quoted_words then takes only single-quoted
    // words from it.
    static const Regex &re = lifetime::immortal<const Regex>(R"(methods\s*=\s*\[([^\]]+)\])");
    return re;
}
const Regex &quoted_words() {
    static const Regex &re = lifetime::immortal<const Regex>(R"('(\w+)')");
    return re;
}
const Regex &imported_names() {
    // Captures the dotted name after from or import; only its last part becomes a keyword.
    static const Regex &re = lifetime::immortal<const Regex>(R"((?:from|import)\s+([\w.]+))");
    return re;
}
const Regex &exception_names() {
    static const Regex &re = lifetime::immortal<const Regex>(R"((?:raise|except)\s+(\w+))");
    return re;
}
const Regex &method_calls() {
    // Captures receiver and method of calls such as obj.run(, which feed keywords only.
    static const Regex &re = lifetime::immortal<const Regex>(R"((\w+)\.(\w+)\s*\()");
    return re;
}
const Regex &capitalised_words() {
    // Captures CamelCase words in a summary, e.g. "UserStore".
    static const Regex &re = lifetime::immortal<const Regex>(R"(\b([A-Z][a-z]+(?:[A-Z][a-z]+)*)\b)");
    return re;
}
const Regex &acronyms() {
    // Only this fixed list of acronyms, matched in any case.
    static const Regex &re = lifetime::immortal<const Regex>(
        R"(\b(?:JWT|API|SQL|HTTP|REST|OAuth|TTL|Redis|CORS)\b)", Regex::IgnoreCase);
    return re;
}
const Regex &decorators() {
    // Matches a whole decorator with its arguments up to the first closing parenthesis.
    static const Regex &re = lifetime::immortal<const Regex>(R"(@\w+[\.\w]*(?:\([^)]*\))?)");
    return re;
}
const Regex &table_calls() {
    // Guards table_hints: without one of these calls no table question is asked.
    static const Regex &re = lifetime::immortal<const Regex>(R"(\.(?:query|insert|update|delete)\s*\()");
    return re;
}
const Regex &hinted_tables() {
    // Unlike table_names, select and from calls are not read here.
    static const Regex &re = lifetime::immortal<const Regex>(
        R"(\.(?:query|insert|update|delete)\s*\(\s*['"](\w+)['"])");
    return re;
}
const Regex &security_words() {
    // Any of these words in the content adds the two security questions.
    static const Regex &re = lifetime::immortal<const Regex>(
        R"(\b(bcrypt|jwt|token|hash|encrypt|password)\b)", Regex::IgnoreCase);
    return re;
}
const Regex &caching_words() {
    // Any of these words in the content adds the two caching questions.
    static const Regex &re = lifetime::immortal<const Regex>(R"(\b(cache|ttl|memoize|lru)\b)", Regex::IgnoreCase);
    return re;
}
const Regex &rate_words() {
    // Any of these words in the content adds the two endpoint protection questions.
    static const Regex &re = lifetime::immortal<const Regex>(R"(\b(rate|throttle|limit)\b)", Regex::IgnoreCase);
    return re;
}
const Regex &email_words() {
    // Any of these words in the content adds the email question.
    static const Regex &re = lifetime::immortal<const Regex>(R"(\b(email|send_email|smtp)\b)", Regex::IgnoreCase);
    return re;
}

// Distinct texts in the order first seen.
class OrderedSet {
public:
    void add(std::string value) {
        // A repeated text keeps its first position and is otherwise ignored.
        if (seen_.insert(value).second) items_.push_back(std::move(value));
    }
    const std::vector<std::string> &items() const { return items_; }
    bool empty() const { return items_.empty(); }

private:
    std::vector<std::string> items_;
    std::unordered_set<std::string> seen_;
};

std::vector<std::string> group_texts(const Regex &re, std::string_view subject, size_t group = 1) {
    std::vector<std::string> out;
    // Collects the chosen group of each match, in match order.
    for (const Match &m : re.find_all(subject)) out.emplace_back(m.group(group));
    return out;
}

// --- Keyword enrichment -------------------------------------------------------------------

void seed_keywords(const Object &chunk, OrderedSet &keywords) {
    // Existing keywords seed the set first, so they keep their places ahead of all derived ones.
    const Value *given = field(chunk, "keywords");
    if (!given) return;
    switch (given->type()) {
    case Value::Type::Array:
        for (const Value &item : given->as_array()) {
            if (item.is_string()) {
                keywords.add(item.as_string());
            } else if (item.is_array() || item.is_object()) {
                // A list or object item throws the host's unhashable error; other non-text items
                // throw its len() error.
                throw TypeError("unhashable type: '" + host_type_name(item) + "'");
            } else {
                throw TypeError("object of type '" + host_type_name(item) + "' has no len()");
            }
        }
        break;
    case Value::Type::Object:
        // An object contributes its keys, not its values.
        for (const auto &[key, value] : given->as_object()) keywords.add(key);
        break;
    case Value::Type::String:
        break;  // its single characters never pass the length test
    default:
        throw TypeError("'" + host_type_name(*given) + "' object is not iterable");
    }
}

bool longer_than_one(std::string_view s) { return text::length(s) > 1; }

void add_name_keywords(const std::string &name, OrderedSet &keywords) {
    // The name goes in unchanged first. For "user_store.save", the additions are user_store.save,
    // user, store, save, store.save and user_store, in that order.
    keywords.add(name);
    for (const Match &m : name_words().find_all(name))
        if (longer_than_one(m.group())) keywords.add(text::lower(m.group()));
    if (name.find('_') != std::string::npos) {
        for (const std::string &piece : text::split(name, "_"))
            if (longer_than_one(piece)) keywords.add(text::lower(piece));
    }
    if (name.find('.') != std::string::npos) {
        for (const std::string &piece : text::split(name, ".")) {
            // Dotted pieces are added without the length test, so a one-letter piece goes in here
            // and is dropped only by is_dropped_keyword.
            keywords.add(text::lower(piece));
            for (const Match &m : piece_words().find_all(piece))
                if (longer_than_one(m.group())) keywords.add(text::lower(m.group()));
        }
    }
}

void add_content_keywords(const std::string &content, OrderedSet &keywords) {
    for (const std::string &name : group_texts(decorator_names(), content)) keywords.add(text::lower(name));
    for (const std::string &table : group_texts(table_names(), content)) {
        std::string lowered = text::lower(table);
        // Each table is added bare and with "_table", and each route both whole and by segment.
        keywords.add(lowered);
        keywords.add(lowered + "_table");
    }
    for (const std::string &route : group_texts(route_paths(), content)) {
        keywords.add(text::lower(route));
        for (const std::string &segment : text::split(route, "/"))
            if (!segment.empty()) keywords.add(text::lower(segment));
    }
    for (const std::string &list : group_texts(methods_lists(), content))
        for (const std::string &method : group_texts(quoted_words(), list)) keywords.add(text::lower(method));
    for (const std::string &dotted : group_texts(imported_names(), content)) {
        std::vector<std::string> pieces = text::split(dotted, ".");
        keywords.add(text::lower(pieces.back()));
    }
    for (const std::string &name : group_texts(exception_names(), content)) keywords.add(text::lower(name));
    for (const Match &m : method_calls().find_all(content)) {
        std::string_view receiver = m.group(1), method = m.group(2);
        std::string receiver_lower = text::lower(receiver);
        // A receiver named self or cls and any one-character part are skipped.
        if (longer_than_one(receiver) && receiver_lower != "self" && receiver_lower != "cls")
            keywords.add(std::move(receiver_lower));
        if (longer_than_one(method)) keywords.add(text::lower(method));
    }
}

void add_summary_keywords(const std::string &summary, OrderedSet &keywords) {
    for (const std::string &word : group_texts(capitalised_words(), summary)) keywords.add(text::lower(word));
    for (const Match &m : acronyms().find_all(summary)) keywords.add(text::lower(m.group()));
}

bool is_dropped_keyword(const std::string &keyword) {
    // Applied after every source has been merged, so seeded keywords and the chunk's type are
    // filtered too.
    return !longer_than_one(keyword) || keyword == "self" || keyword == "cls" || keyword == "none" ||
           keyword == "true" || keyword == "false";
}

// --- Embedding text -------------------------------------------------------------------------

std::string text_of(const Object &chunk, std::string_view key, const char *fallback) {
    const Value *value = field(chunk, key);
    // A missing field gives the fallback; a present one of any kind is formatted with host_str.
    return value ? host_str(*value) : std::string(fallback);
}

bool value_contains_dot(const Value &name) {
    // Answers the host's "'.' in name" for each kind; kinds that cannot be searched throw.
    switch (name.type()) {
    case Value::Type::String: return name.as_string().find('.') != std::string::npos;
    case Value::Type::Array:
        for (const Value &item : name.as_array())
            if (item.is_string() && item.as_string() == ".") return true;
        return false;
    case Value::Type::Object: return name.as_object().contains(".");
    default:
        throw TypeError("argument of type '" + host_type_name(name) + "' is not iterable");
    }
}

std::string join_distinct(const std::vector<std::string> &items) {
    OrderedSet distinct;
    // Duplicates are removed, keeping first-seen order before joining.
    for (const std::string &item : items) distinct.add(item);
    return text::join(distinct.items(), ", ");
}

// ", ".join(keywords) as the host joins the value.
std::string joined_keywords(const Value &keywords) {
    std::vector<std::string> parts;
    switch (keywords.type()) {
    case Value::Type::Array: {
        size_t i = 0;
        for (const Value &item : keywords.as_array()) {
            if (!item.is_string())
                throw TypeError("sequence item " + std::to_string(i) + ": expected str instance, " +
                                host_type_name(item) + " found");
            parts.push_back(item.as_string());
            ++i;
        }
        break;
    }
    case Value::Type::Object:
        for (const auto &[key, value] : keywords.as_object()) parts.push_back(key);
        break;
    // Text is joined one code point at a time, e.g. "ab" gives "a, b", as the host joins a string.
    case Value::Type::String: {
        const std::string &s = keywords.as_string();
        for (size_t pos = 0; pos < s.size();) {
            size_t start = pos;
            text::next_cp(s, pos);
            parts.emplace_back(s.substr(start, pos - start));
        }
        break;
    }
    default: throw TypeError("can only join an iterable");
    }
    return text::join(parts, ", ");
}

// A line that the host would append as the value itself: it must be text.
const std::string &line_text(const Value &value, size_t line_index) {
    // line_index names the item position in the error text, as the host's join would report it.
    if (!value.is_string())
        throw TypeError("sequence item " + std::to_string(line_index) + ": expected str instance, " +
                        host_type_name(value) + " found");
    return value.as_string();
}
const std::string &line_text(const Value &&value, size_t line_index) = delete;

std::vector<std::string> table_hints(const std::string &content) {
    std::vector<std::string> hints;
    // Each distinct table gives two questions, in first-seen order.
    if (!table_calls().search(content)) return hints;
    OrderedSet tables;
    for (const std::string &t : group_texts(hinted_tables(), content)) tables.add(t);
    for (const std::string &t : tables.items()) {
        hints.push_back("Which functions interact with the " + t + " table?");
        hints.push_back("How is the " + t + " table used?");
    }
    return hints;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// --- The pass ----------------------------------------------------------------------------

void log_batch_failure(Sink &sink, const std::string &text) {
    sink.log(kIntakeLogger, LogLevel::Error, "Batch embedding failed: " + text);
}

// Text of an ordinary failure; an interruption leaves the pass.
std::string failure_text(const std::exception &error) {
    if (auto *foreign = dynamic_cast<const layers::ForeignError *>(&error)) {
        // The bare throw rethrows the exception being handled, which is valid because this is
        // called only from catch handlers.
        if (foreign->interrupt) throw;
        return foreign->what();
    }
    return host_error_text(error);
}

// Step 3: one batch call, then the vectors stored under their records' hashes.
// The texts are let go once embedded.
void embed_and_store(const IntakeParts &parts, const std::string &agent_id, std::vector<std::string> texts,
                     const std::vector<size_t> &positions, const Array &processed) {
    // Counted before the texts are released, for the mismatch check and its message.
    const size_t text_count = texts.size();
    auto pairs_for = [&](const std::vector<Embedding> &vectors) {
        std::vector<std::pair<std::string, Embedding>> pairs;
        pairs.reserve(vectors.size());
        for (size_t i = 0; i < vectors.size(); ++i)
            pairs.emplace_back(processed[positions[i]].get("hash_id")->as_string(), vectors[i]);
        return pairs;
    };
    auto mismatch = [&](size_t returned) {
        log_batch_failure(parts.sink, "the embedding client returned " + std::to_string(returned) +
                                          " vectors for " + std::to_string(text_count) +
                                          " texts; none stored");
    };
    try {
        std::vector<Embedding> vectors = parts.client.embed_batch(texts);
        // Swapping with an empty vector frees the texts' memory before the store write.
        std::vector<std::string>().swap(texts);
        // A count that differs from the texts leaves no way to tell which
        // vector belongs to which chunk: store none rather than misplace one.
        if (vectors.size() != text_count) return mismatch(vectors.size());
        parts.vectors.add_vectors(agent_id, pairs_for(vectors));
    } catch (const layers::EmbedBatchError &e) {
        // A failed batch that still reports the full count stores its converted vectors and then
        // logs the error. A short count stores none.
        if (e.returned != text_count) return mismatch(e.returned);
        try {
            parts.vectors.add_vectors(agent_id, pairs_for(e.converted));
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &store_error) {
            if (layers::passes_on(store_error)) throw;
            // If storing those vectors fails, only the store failure is logged and the batch error
            // is not.
            return log_batch_failure(parts.sink, failure_text(store_error));
        }
        log_batch_failure(parts.sink, e.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        log_batch_failure(parts.sink, failure_text(e));
    }
}

}  // namespace

// --- Public operations --------------------------------------------------------------------

void enrich_keywords(Object &chunk) {
    OrderedSet keywords;
    seed_keywords(chunk, keywords);
    // Each text field adds keywords only when it is true; a true value that is not text throws.
    if (const std::string *name = pattern_field(chunk, "name")) add_name_keywords(*name, keywords);
    if (const std::string *content = pattern_field(chunk, "content")) add_content_keywords(*content, keywords);
    if (const std::string *summary = pattern_field(chunk, "summary")) add_summary_keywords(*summary, keywords);
    if (const Value *type = field(chunk, "type"); type && type->truthy()) {
        // A true type that is not text throws the host's missing .lower error.
        if (!type->is_string())
            throw TypeError("'" + host_type_name(*type) + "' object has no attribute 'lower'");
        keywords.add(text::lower(type->as_string()));
    }
    // The filter runs last and the chunk's keywords are replaced by the kept list.
    Array kept;
    for (const std::string &keyword : keywords.items())
        if (!is_dropped_keyword(keyword)) kept.emplace_back(keyword);
    chunk.set("keywords", Value(std::move(kept)));
}

std::vector<std::string> generate_qa_hints(const Object &chunk) {
    std::vector<std::string> hints;
    const Value *type = field(chunk, "type");
    const Value *name_value = field(chunk, "name");
    std::string name = name_value ? host_str(*name_value) : std::string();
    std::string_view type_text = type && type->is_string() ? std::string_view(type->as_string()) : "";

    // Class questions use the full name. Function and method questions use the last dotted part,
    // and a dotted name adds an owner question: "Store.save" gives "What does save do?", "How does
    // save work?" and "How does Store handle save?".
    if (type_text == "class") {
        hints.push_back("What does the " + name + " class do?");
        hints.push_back("How does " + name + " work?");
    } else if (type_text == "function" || type_text == "method") {
        if (name_value && !name_value->is_string())
            throw TypeError("'" + host_type_name(*name_value) + "' object has no attribute 'split'");
        std::vector<std::string> pieces = text::split(name, ".");
        const std::string &base = pieces.back();
        hints.push_back("What does " + base + " do?");
        hints.push_back("How does " + base + " work?");
        if (name.find('.') != std::string::npos)
            hints.push_back("How does " + pieces.front() + " handle " + base + "?");
    }
    // Content questions are added in this order: tables, security, caching, rate limits, email.
    if (const std::string *content = pattern_field(chunk, "content")) {
        for (std::string &hint : table_hints(*content)) hints.push_back(std::move(hint));
        if (security_words().search(*content)) {
            hints.push_back("How is security implemented?");
            hints.push_back("What security measures are in place?");
        }
        if (caching_words().search(*content)) {
            hints.push_back("How is caching used?");
            hints.push_back("How to improve performance?");
        }
        if (rate_words().search(*content)) {
            hints.push_back("How are API endpoints protected?");
            hints.push_back("What prevents too many requests?");
        }
        if (email_words().search(*content)) hints.push_back("How are emails sent?");
    }
    if (const Value *summary_value = field(chunk, "summary"); summary_value && summary_value->truthy()) {
        if (!summary_value->is_string())
            throw TypeError("'" + host_type_name(*summary_value) + "' object has no attribute 'lower'");
        std::string summary = text::lower(summary_value->as_string());
        // Summary questions need both words where two are named, matched as substrings of the
        // lower-cased summary.
        if (contains(summary, "reset") && contains(summary, "password"))
            hints.push_back("What happens when a user forgets their password?");
        if (contains(summary, "migration")) hints.push_back("How are database schema changes managed?");
        if (contains(summary, "refresh") && contains(summary, "token"))
            hints.push_back("What happens when a token expires?");
    }
    // Only the first five are kept, so name questions push out later content and summary ones.
    if (hints.size() > 5) hints.resize(5);
    return hints;
}

std::string prepare_embedding_text(const Object &chunk) {
    std::vector<std::string> lines;
    const Value *name_value = field(chunk, "name");
    const Value *type_value = field(chunk, "type");
    bool has_name = name_value && name_value->truthy();
    // The type and name line appears when either is true; strip removes the space when one is
    // empty.
    if (has_name || (type_value && type_value->truthy())) {
        std::string name = text_of(chunk, "name", "");
        lines.push_back(text::strip(text_of(chunk, "type", "") + " " + name));
        // value_contains_dot runs first, so a name that cannot be searched throws. Only a text
        // name gets the Method line, split at the last dot: "a.B.run" gives "Method run of class
        // a.B".
        if (name_value && value_contains_dot(*name_value) && name_value->is_string()) {
            size_t dot = name.rfind('.');
            lines.push_back("Method " + name.substr(dot + 1) + " of class " + name.substr(0, dot));
        }
    }
    if (const Value *summary = field(chunk, "summary"); summary && summary->truthy())
        lines.push_back(line_text(*summary, lines.size()));
    if (const Value *content_value = field(chunk, "content"); content_value && content_value->truthy()) {
        if (!content_value->is_string())
            throw TypeError("'" + host_type_name(*content_value) + "' object is not subscriptable");
        const std::string &content = content_value->as_string();
        // Only the first 600 of the content, as text::slice counts them, goes into the text.
        lines.push_back(text::slice(content, 0, 600));
        std::vector<std::string> found;
        for (const Match &m : decorators().find_all(content)) found.emplace_back(m.group());
        // Decorators and HTTP methods are listed with repeats; tables and exceptions are
        // de-duplicated.
        if (!found.empty()) lines.push_back("Decorators: " + text::join(found, ", "));
        found = group_texts(methods_lists(), content);
        if (!found.empty()) lines.push_back("HTTP methods: " + text::join(found, ", "));
        found = group_texts(table_names(), content);
        if (!found.empty()) lines.push_back("Database tables: " + join_distinct(found));
        found = group_texts(exception_names(), content);
        if (!found.empty()) lines.push_back("Exceptions: " + join_distinct(found));
    }
    std::vector<std::string> hints = generate_qa_hints(chunk);
    if (!hints.empty()) lines.push_back("Related questions: " + text::join(hints, " | "));
    if (const Value *keywords = field(chunk, "keywords"); keywords && keywords->truthy())
        lines.push_back("Keywords: " + joined_keywords(*keywords));
    const Value *start = field(chunk, "start_line");
    const Value *end = field(chunk, "end_line");
    // The line range is added when either end is true; a missing end shows as 0.
    if ((start && start->truthy()) || (end && end->truthy()))
        lines.push_back("Lines: " + text_of(chunk, "start_line", "0") + "-" + text_of(chunk, "end_line", "0"));
    return text::join(lines, "\n");
}

Value process_file_chunks(const IntakeParts &parts, const std::string &agent_id,
                          const std::string &file_path, Array chunks,
                          const std::string &language, const std::string &session_id,
                          const std::optional<std::string> &file_hash) {
    std::vector<std::string> texts;
    std::vector<size_t> positions;

    for (size_t i = 0; i < chunks.size(); ++i) {
        // A chunk that is not an object throws, but records before it have already been enriched
        // in place.
        if (!chunks[i].is_object())
            throw TypeError(arg_type_message("chunk", "dict", host_type_name(chunks[i])));
        Object &record = chunks[i].as_object();
        enrich_keywords(record);
        const Value *hash = record.find("hash_id");
        // A hash is computed only when none is set and the content is true text.
        if (!hash || !hash->truthy()) {
            if (const std::string *content = pattern_field(record, "content"))
                record.set("hash_id", Value(content_hash(*content)));
        }
        if (const Value *h = record.find("hash_id"); h && h->truthy()) {
            if (!h->is_string())
                throw TypeError(arg_type_message("hash_id", "str", host_type_name(*h)));
            Value hash_id = *h;
            // Records whose hash already has a vector are not embedded again, and an empty
            // embedding text is never sent.
            if (!parts.vectors.has_vector(agent_id, hash_id.as_string())) {
                std::string embedding_text = prepare_embedding_text(record);
                if (!embedding_text.empty()) {
                    texts.push_back(std::move(embedding_text));
                    positions.push_back(i);
                }
            }
            // embedding_id is set for every record with a hash, whether or not a vector is stored.
            record.set("embedding_id", std::move(hash_id));
        }
        // Any inline vector is removed, so records reach the store without one.
        record.erase("vector");
        record.shrink_to_fit();
    }

    // The records stay as they are from here on.
    Value records(std::move(chunks));
    // The flow is computed before embedding and is consumed by the store call at the end.
    parts.store.prepare_file_chunks(records, file_path);
    // positions index into the moved records, whose order is unchanged.
    if (!texts.empty()) embed_and_store(parts, agent_id, std::move(texts), positions, records.as_array());

    ChunkRefs registry;
    for (const Value &record : records.as_array()) {
        const Value *hash = record.get("hash_id");
        // The registry points into records, so it must be used while records is still held here.
        if (hash && hash->truthy()) registry.emplace_back(hash->as_string(), &record);
    }
    if (!registry.empty()) parts.store.cache_chunks(registry);
    // Swapping with an empty list frees the registry before records is handed on, so no pointer
    // into it is kept.
    ChunkRefs().swap(registry);
    return parts.store.store_file_chunks(agent_id, file_path, std::move(records), language, session_id, file_hash);
}

}  // namespace tv::coding
