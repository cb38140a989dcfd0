#pragma once

#include <string>

namespace vkPgDb {

// The SQL string literal of a text, for statement text built by concatenation; for
// a text without a NUL, byte for byte what libpq's PQescapeLiteral gives on a UTF8
// connection: the text in single quotes with every ' doubled; when it holds a
// backslash, every backslash doubled too and the literal written " E'...'" (with
// the leading blank, so it can never glue onto what precedes it). The E form reads
// the same whatever standard_conforming_strings says.
//
// PostgreSQL text cannot hold a NUL byte, and a value cut at one would name another
// row. So a text holding a NUL is written in the E form with each NUL as the escape
// \000, which the server refuses: the whole statement fails with "invalid byte
// sequence for encoding ..." and nothing of it runs. Bytes are otherwise copied as
// they are: every connection of this layer speaks UTF8, where no byte of a
// multi-byte character can be a quote or a backslash; the server refuses invalid
// UTF-8 in the statement.
std::string ToQuottedAndEscapedString(const std::string& text);

// The SQL quoted identifier of a name (a database, role, schema, table, function or
// channel name): the name in double quotes with every " doubled, so it stays one
// identifier with its letter case kept. A name holding a NUL is written instead as
// a Unicode-escape identifier (" U&\"...\"", with the leading blank) whose NUL is the
// escape \0000, which the server refuses ("invalid Unicode escape value"): the
// statement fails rather than act on the name cut short.
std::string QuotedIdentifier(const std::string& name);

// The body in dollar quotes ("$tag$" + body + "$tag$") under a tag chosen so that it
// occurs nowhere in the body, nor across the body's end: no text inside the body
// (an inserted role name or password among it) can end the quoted text early.
std::string DollarQuoted(const std::string& body);

}  // namespace vkPgDb
