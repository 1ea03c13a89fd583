// Words made once at load: the interned names (of attributes and
// module-level names) and the constant strings of one folder, as a table of
// its own. A folder writes its words as a list
//
//     #define CRAWLSPAN_REQUEST_TEXTS(X) X(get_line, "CrawlSpan: GET ") ...
//     CRAWLSPAN_TEXT_TABLE(RequestText, CRAWLSPAN_REQUEST_TEXTS)
//
// (names as CRAWLSPAN_NAME_TABLE(Id, LIST) with X(name), the name being its
// own text), makes them with make_words<Id>() while the module loads, and
// reads them with word(Id::get_line), a borrowed reference that lives as
// long as the process. The tables hold no object that the calling program
// could rebind: only strings the module made itself.
#ifndef CRAWLSPAN_HOST_WORDS_HPP
#define CRAWLSPAN_HOST_WORDS_HPP

#include <Python.h>

namespace crawlspan {

// What the literals of a table become: interned str, str, or bytes.
enum class WordKind { name, text, bytes };

// The literals and objects of the table indexed by Id; given by the table
// macros below.
template <class Id>
struct WordTable;

// Makes the objects of a table that are not made yet; false with the
// exception set.
bool make_word_objects(WordKind kind, const char* const* literals, PyObject** out, int count);

template <class Id>
bool make_words() {
    using Table = WordTable<Id>;
    return make_word_objects(Table::kind, Table::literals, Table::objects,
                             static_cast<int>(Id::count_));
}

template <class Id>
PyObject* word(Id id) {
    return WordTable<Id>::objects[static_cast<int>(id)];
}

}  // namespace crawlspan

#define CRAWLSPAN_WORD_ID(id, literal) id,
#define CRAWLSPAN_WORD_LITERAL(id, literal) literal,
#define CRAWLSPAN_NAME_ID(n) n,
#define CRAWLSPAN_NAME_LITERAL(n) #n,

#define CRAWLSPAN_WORDS_(Id, Kind, LIST, ID, LITERAL)                  \
    enum class Id : int { LIST(ID) count_ };                           \
    template <>                                                        \
    struct WordTable<Id> {                                             \
        static constexpr WordKind kind = Kind;                         \
        static constexpr const char* literals[] = {LIST(LITERAL)};     \
        static inline PyObject* objects[static_cast<int>(Id::count_)]; \
    };

// Inside namespace crawlspan: the enum Id and its table.
#define CRAWLSPAN_NAME_TABLE(Id, LIST) \
    CRAWLSPAN_WORDS_(Id, WordKind::name, LIST, CRAWLSPAN_NAME_ID, CRAWLSPAN_NAME_LITERAL)
#define CRAWLSPAN_TEXT_TABLE(Id, LIST) \
    CRAWLSPAN_WORDS_(Id, WordKind::text, LIST, CRAWLSPAN_WORD_ID, CRAWLSPAN_WORD_LITERAL)
#define CRAWLSPAN_BYTES_TABLE(Id, LIST) \
    CRAWLSPAN_WORDS_(Id, WordKind::bytes, LIST, CRAWLSPAN_WORD_ID, CRAWLSPAN_WORD_LITERAL)

#endif
