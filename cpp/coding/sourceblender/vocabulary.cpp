/*
 * Holds the fixed word lists used to read a query: stop words, broad-intent signals, file
 * extensions, a concept map, a synonym map and the words that name code types. Each list is a
 * constexpr array of string literals. It is exposed raw as a span, and as a hash set or map built
 * on the first call to its lookup function. Lookups are exact and case-sensitive, so callers pass
 * words that are already lowered, such as query words and extensions. A concept or synonym lookup
 * returns a span of related words, empty when the word is not a key.
 */
#include "coding/sourceblender/vocabulary.hpp"

#include "core/lifetime.hpp"

#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tv::coding::blender {

namespace {

using namespace std::string_view_literals;

// Skipped by query keyword extraction, bigram pairing, route segments and the content-word count
// of intent detection. Some of these words, such as "all", "every" and "list", are also broad
// signals. Such a word can mark a query broad without ever becoming a keyword.
constexpr std::array kStopWords = {
    "is"sv, "the"sv, "a"sv, "an"sv, "and"sv, "or"sv, "in"sv, "on"sv, "with"sv, "how"sv, "what"sv,
    "where"sv, "to"sv, "for"sv, "of"sv, "can"sv, "you"sv, "explain"sv, "from"sv, "pull"sv, "context"sv,
    "only"sv, "which"sv, "does"sv, "do"sv, "that"sv, "this"sv, "it"sv, "but"sv, "not"sv, "at"sv,
    "by"sv, "are"sv, "be"sv, "been"sv, "has"sv, "have"sv, "was"sv, "were"sv, "show"sv, "me"sv,
    "all"sv, "about"sv, "tell"sv, "describe"sv, "give"sv, "find"sv, "list"sv, "get"sv, "there"sv,
    "when"sv, "if"sv, "then"sv, "so"sv, "also"sv, "my"sv, "i"sv, "we"sv, "us"sv, "our"sv, "your"sv,
    "its"sv, "any"sv, "some"sv, "each"sv, "every"sv, "just"sv, "need"sv, "want"sv, "like"sv, "use"sv,
    "used"sv, "using"sv, "would"sv, "could"sv, "should"sv, "will"sv, "shall"sv, "may"sv, "might"sv,
    "must"sv,
};
// The count checks guard the lists against accidental additions or removals.
static_assert(kStopWords.size() == 81);

// Checked against the lowered, punctuation-kept words of the scored query. detect_query_intent
// uses its own regex instead, which matches "show me" and not "show" alone.
constexpr std::array kBroadSignals = {
    "all"sv, "every"sv, "list"sv, "show"sv, "related"sv, "overview"sv, "relevant"sv, "associated"sv,
    "connected"sv, "involved"sv,
};
static_assert(kBroadSignals.size() == 10);

// Entries include the leading dot and are lower-case, matching extension_of's output after
// lowering. So "Main.R" matches ".r".
constexpr std::array kFileExtensions = {
    ".py"sv, ".js"sv, ".ts"sv, ".jsx"sv, ".tsx"sv, ".java"sv, ".go"sv, ".rs"sv, ".rb"sv, ".php"sv,
    ".c"sv, ".cpp"sv, ".h"sv, ".hpp"sv, ".cs"sv, ".swift"sv, ".kt"sv, ".scala"sv, ".vue"sv,
    ".svelte"sv, ".html"sv, ".css"sv, ".scss"sv, ".json"sv, ".yaml"sv, ".yml"sv, ".toml"sv, ".xml"sv,
    ".md"sv, ".txt"sv, ".sh"sv, ".bash"sv, ".sql"sv, ".r"sv, ".m"sv, ".lua"sv, ".zig"sv,
};
static_assert(kFileExtensions.size() == 37);

// --- concept map ---
constexpr std::array kSecurity = {
    "hash"sv, "sha256"sv, "token"sv, "authentication"sv, "password"sv, "secret"sv, "login"sv, "secure"sv,
    "permissions"sv, "credentials"sv, "hashed_key"sv, "bcrypt"sv, "jwt"sv, "rate_limit"sv, "throttle"sv,
    "validation"sv, "oauth"sv, "encrypt"sv, "decrypt"sv, "ssl"sv, "tls"sv, "certificate"sv, "verify"sv,
    "authorize"sv, "authorisation"sv, "authorization"sv,
};
constexpr std::array kAuth = {
    "login"sv, "authentication"sv, "password"sv, "token"sv, "session"sv, "oauth"sv, "credentials"sv,
    "sign_in_with_password"sv, "jwt"sv, "bcrypt"sv, "verify"sv,
};
constexpr std::array kAuthentication = {
    "login"sv, "password"sv, "oauth"sv, "token"sv, "session"sv, "credentials"sv, "sign_in_with_password"sv,
    "flask-login"sv, "jwt"sv, "bcrypt"sv,
};
constexpr std::array kAuthorization = {"oauth"sv, "permissions"sv, "token"sv, "rls"sv, "role"sv, "login_required"sv};
constexpr std::array kInfrastructure = {
    "flask"sv, "gevent"sv, "socketio"sv, "server"sv, "render"sv, "daemon"sv, "blueprint"sv,
    "initialization"sv, "monkey_patch"sv, "keep-alive"sv,
};
constexpr std::array kDevops = {
    "render"sv, "daemon"sv, "ping"sv, "keep-alive"sv, "server"sv, "health"sv, "timer"sv, "background"sv,
    "thread"sv,
};
constexpr std::array kDeployment = {"render"sv, "server"sv, "keep-alive"sv, "daemon"sv, "health"sv, "ping"sv};
constexpr std::array kDatabase = {
    "supabase"sv, "table"sv, "query"sv, "insert"sv, "upsert"sv, "select"sv, "rls"sv, "profiles"sv,
    "client"sv, "migration"sv, "schema"sv, "sql"sv, "engine"sv, "rollback"sv, "sqlalchemy"sv,
};
constexpr std::array kPersistence = {
    "supabase"sv, "database"sv, "table"sv, "insert"sv, "store"sv, "save"sv, "json"sv,
};
constexpr std::array kStorage = {
    "supabase"sv, "database"sv, "json"sv, "file"sv, "upload"sv, "save"sv, "memory"sv, "rag"sv, "cache"sv,
    "redis"sv,
};
constexpr std::array kSchema = {
    "migration"sv, "table"sv, "column"sv, "alter"sv, "create"sv, "drop"sv, "rollback"sv,
    "version_control"sv, "up_sql"sv, "down_sql"sv,
};
constexpr std::array kCache = {
    "memoize"sv, "memoization"sv, "ttl"sv, "decorator"sv, "redis"sv, "lru"sv, "caching"sv, "in_memory"sv,
    "performance"sv, "cache_result"sv,
};
constexpr std::array kPerformance = {
    "cache"sv, "memoize"sv, "ttl"sv, "optimize"sv, "speed"sv, "latency"sv, "profiling"sv, "benchmark"sv,
    "async"sv, "concurrent"sv,
};
constexpr std::array kMemoization = {
    "cache"sv, "memoize"sv, "decorator"sv, "ttl"sv, "lru"sv, "caching"sv, "cache_result"sv, "performance"sv,
    "in_memory"sv,
};
constexpr std::array kOnboarding = {"register"sv, "signup"sv, "login"sv, "profile"sv, "dashboard"sv, "welcome"sv};
constexpr std::array kExperience = {
    "user"sv, "page"sv, "template"sv, "render"sv, "form"sv, "dashboard"sv, "explore"sv,
};
constexpr std::array kValidation = {
    "validate"sv, "regex"sv, "email"sv, "password"sv, "check"sv, "form"sv, "username_unique"sv,
    "whitelist"sv, "extension_validation"sv, "pattern"sv, "format"sv,
};
constexpr std::array kSanitization = {
    "strip"sv, "lower"sv, "clean"sv, "validate"sv, "escape"sv, "html_escape"sv, "regex"sv,
};
constexpr std::array kApi = {
    "endpoint"sv, "route"sv, "json"sv, "post"sv, "get"sv, "request"sv, "response"sv, "api_key"sv, "rest"sv,
    "rate_limit"sv, "throttle"sv, "middleware"sv,
};
constexpr std::array kRest = {"endpoint"sv, "route"sv, "json"sv, "post"sv, "get"sv, "request"sv, "response"sv};
constexpr std::array kJson = {"jsonify"sv, "json"sv, "response"sv, "api"sv, "parse"sv, "data"sv};
constexpr std::array kResponse = {"return"sv, "jsonify"sv, "render_template"sv, "redirect"sv, "flash"sv};
constexpr std::array kRedirect = {"redirect"sv, "url_for"sv, "flash"sv, "agent_detail"sv, "login_google"sv};
constexpr std::array kRateLimit = {
    "throttle"sv, "ratelimiter"sv, "redis"sv, "middleware"sv, "sliding_window"sv, "max_requests"sv,
    "client_ip"sv, "api"sv,
};
constexpr std::array kThrottle = {"rate_limit"sv, "ratelimiter"sv, "redis"sv, "middleware"sv, "api"sv};

// A key that is also another key's related word, such as "cache" and "performance", is still not
// followed through, because expansion does not chain.
const std::array<WordEntry, 25> kConceptMap = {{
    {"security", kSecurity},
    {"auth", kAuth},
    {"authentication", kAuthentication},
    {"authorization", kAuthorization},
    {"infrastructure", kInfrastructure},
    {"devops", kDevops},
    {"deployment", kDeployment},
    {"database", kDatabase},
    {"persistence", kPersistence},
    {"storage", kStorage},
    {"schema", kSchema},
    {"cache", kCache},
    {"performance", kPerformance},
    {"memoization", kMemoization},
    {"onboarding", kOnboarding},
    {"experience", kExperience},
    {"validation", kValidation},
    {"sanitization", kSanitization},
    {"api", kApi},
    {"rest", kRest},
    {"json", kJson},
    {"response", kResponse},
    {"redirect", kRedirect},
    {"rate_limit", kRateLimit},
    {"throttle", kThrottle},
}};

// --- synonym map ---
constexpr std::array kForget = {"reset"sv, "forgot"sv, "recover"sv, "lost"sv};
// Example: the keyword "forgot" adds "reset", "forget", "recover" and "lost".
constexpr std::array kForgot = {"reset"sv, "forget"sv, "recover"sv, "lost"sv};
constexpr std::array kProtect = {"security"sv, "rate_limit"sv, "throttle"sv, "guard"sv, "defend"sv};
constexpr std::array kOverwhelm = {"rate_limit"sv, "throttle"sv, "ddos"sv, "overload"sv, "flood"sv};
constexpr std::array kExpire = {"expiry"sv, "ttl"sv, "refresh"sv, "timeout"sv, "renew"sv};
constexpr std::array kRenew = {"refresh"sv, "expiry"sv, "extend"sv, "token"sv};
constexpr std::array kVersion = {"migration"sv, "version_control"sv, "rollback"sv, "schema"sv};
constexpr std::array kMemoize = {"cache"sv, "caching"sv, "memoization"sv, "decorator"sv, "ttl"sv};
constexpr std::array kOptimize = {"performance"sv, "cache"sv, "speed"sv, "efficient"sv};
constexpr std::array kManage = {"manager"sv, "handler"sv, "controller"sv, "orchestrator"sv};
constexpr std::array kInteract = {"query"sv, "insert"sv, "update"sv, "delete"sv, "call"sv, "invoke"sv};
constexpr std::array kChange = {"update"sv, "modify"sv, "alter"sv, "migration"sv, "edit"sv};
constexpr std::array kExpensive = {"performance"sv, "cache"sv, "optimize"sv, "slow"sv, "heavy"sv};

// Inflected keys such as "expires" or "managed" share their base word's array, since lookups are
// exact and the keys are not stemmed.
const std::array<WordEntry, 17> kSynonymMap = {{
    {"forget", kForget},
    {"forgot", kForgot},
    {"protect", kProtect},
    {"overwhelm", kOverwhelm},
    {"expire", kExpire},
    {"expires", kExpire},
    {"renew", kRenew},
    {"version", kVersion},
    {"versioned", kVersion},
    {"memoize", kMemoize},
    {"optimize", kOptimize},
    {"manage", kManage},
    {"managed", kManage},
    {"interact", kInteract},
    {"change", kChange},
    {"changes", kChange},
    {"expensive", kExpensive},
}};

using WordSet = std::unordered_set<std::string_view>;
using WordMap = std::unordered_map<std::string_view, std::span<const std::string_view>>;
using TypeWords = std::unordered_map<std::string_view, std::string_view>;

template <size_t N>
WordSet set_of(const std::array<std::string_view, N> &words) {
    return {words.begin(), words.end()};
}

template <size_t N>
WordMap map_of(const std::array<WordEntry, N> &entries) {
    WordMap out;
    for (const WordEntry &e : entries) out.emplace(e.word, e.related);
    return out;
}

std::span<const std::string_view> find_in(const WordMap &map, std::string_view word) {
    auto it = map.find(word);
    // An absent word gives an empty span, so callers can loop over the result without a check.
    return it == map.end() ? std::span<const std::string_view>() : it->second;
}

}  // namespace

std::span<const std::string_view> stop_words() { return kStopWords; }
std::span<const std::string_view> broad_intent_signals() { return kBroadSignals; }
std::span<const std::string_view> file_extensions() { return kFileExtensions; }
std::span<const WordEntry> concept_map() { return kConceptMap; }
std::span<const WordEntry> synonym_map() { return kSynonymMap; }

bool is_stop_word(std::string_view word) {
    // The set is built from the array on the first call and reused after that. Function-local
    // static initialization runs once, even with concurrent first calls.
    static const WordSet &set = lifetime::immortal<const WordSet>(set_of(kStopWords));
    return set.count(word) != 0;
}

bool is_broad_signal(std::string_view word) {
    static const WordSet &set = lifetime::immortal<const WordSet>(set_of(kBroadSignals));
    return set.count(word) != 0;
}

bool is_file_extension(std::string_view lowered_extension) {
    static const WordSet &set = lifetime::immortal<const WordSet>(set_of(kFileExtensions));
    return set.count(lowered_extension) != 0;
}

// The result is a view into kConceptMap's arrays and stays valid for the program's lifetime.
std::span<const std::string_view> concept_words(std::string_view word) {
    static const WordMap &map = lifetime::immortal<const WordMap>(map_of(kConceptMap));
    return find_in(map, word);
}

std::span<const std::string_view> synonyms(std::string_view word) {
    static const WordMap &map = lifetime::immortal<const WordMap>(map_of(kSynonymMap));
    return find_in(map, word);
}

// Singular and plural type words map to the singular, with only "import" listed singly. Any other
// word gives an empty view.
std::string_view type_named_by(std::string_view word) {
    static const TypeWords &types = lifetime::immortal<const TypeWords>(TypeWords{
        {"class", "class"},   {"classes", "class"}, {"function", "function"}, {"functions", "function"},
        {"module", "module"}, {"modules", "module"}, {"block", "block"},       {"blocks", "block"},
        {"method", "method"}, {"methods", "method"}, {"import", "import"},
    });
    auto it = types.find(word);
    return it == types.end() ? std::string_view() : it->second;
}

}  // namespace tv::coding::blender
