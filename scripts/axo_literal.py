"""Reads the literal form the system writes for its values (repr, the details of a report row):
Python's own literal reader refuses parts of it, such as the "L" of integers beyond 32 bits
('Size': 3221225472L).

    read(text) -> the value: dict, list, tuple, str, int, float, None, True or False

Strings hold bytes: octal and hexadecimal escapes are bytes and other characters their UTF-8;
bytes that are no UTF-8 come back as surrogate escapes. Bad input raises ValueError.
"""

_ESCAPES = {'\\': b'\\', '"': b'"', "'": b"'", 'n': b'\n', 'r': b'\r', 't': b'\t'}
_WORDS = {'None': None, 'True': True, 'False': False}
_BLANKS = ' \t\r\n'
_MAX_DEPTH = 200


class _Reader:
    def __init__(self, text):
        self.text = text
        self.pos = 0

    def fail(self, what):
        raise ValueError('%s at offset %d of %d' % (what, self.pos, len(self.text)))

    def blanks(self):
        while self.pos < len(self.text) and self.text[self.pos] in _BLANKS:
            self.pos += 1

    def peek(self):
        self.blanks()
        return self.text[self.pos] if self.pos < len(self.text) else ''

    def value(self, depth=0):
        if depth > _MAX_DEPTH:
            self.fail('nested too deeply')
        c = self.peek()
        if c in ('"', "'"):
            return self.string(c)
        if c == '-':
            self.pos += 1
            if self.peek() not in '0123456789' or self.peek() == '':
                self.fail('a number must follow "-"')
            return -self.number()
        if c and c in '0123456789':
            return self.number()
        if c in ('(', '[', '{'):
            return self.container(c, depth)
        if c.isalpha() or c == '_':
            start = self.pos
            while self.pos < len(self.text) and (self.text[self.pos].isalnum() or self.text[self.pos] == '_'):
                self.pos += 1
            word = self.text[start:self.pos]
            if word == 'nan':
                return float('nan')
            if word in _WORDS:
                return _WORDS[word]
            self.pos = start
            self.fail('unknown word %r' % word)
        self.fail('no value' if c == '' else 'unexpected %r' % c)

    def number(self):
        start = self.pos
        text = self.text
        while self.pos < len(text) and text[self.pos].isdigit():
            self.pos += 1
        integer = True
        if self.pos < len(text) and text[self.pos] == '.':
            integer = False
            self.pos += 1
            while self.pos < len(text) and text[self.pos].isdigit():
                self.pos += 1
        if self.pos < len(text) and text[self.pos] in 'eEdD':
            integer = False
            self.pos += 1
            if self.pos < len(text) and text[self.pos] in '+-':
                self.pos += 1
            digits = self.pos
            while self.pos < len(text) and text[self.pos].isdigit():
                self.pos += 1
            if self.pos == digits:
                self.fail('malformed number')
        literal = text[start:self.pos]
        if self.pos < len(text) and text[self.pos] in 'lL':
            self.pos += 1
        if integer:
            return int(literal)
        return float(literal.replace('d', 'e').replace('D', 'e'))

    def string(self, quote):
        text = self.text
        self.pos += 1
        long_form = text.startswith(quote * 2, self.pos)
        if long_form:
            self.pos += 2
        out = bytearray()
        while True:
            if self.pos >= len(text):
                self.fail('end of text inside a string literal')
            c = text[self.pos]
            if c == quote:
                if not long_form:
                    self.pos += 1
                    break
                if text.startswith(quote * 3, self.pos):
                    self.pos += 3
                    break
            if c == '\n' and not long_form:
                self.fail('end of line inside a string literal')
            if c != '\\':
                out += c.encode('utf-8', 'surrogateescape')
                self.pos += 1
                continue
            if self.pos + 1 >= len(text):
                self.fail('end of text inside a string literal')
            e = text[self.pos + 1]
            self.pos += 2
            if e in _ESCAPES:
                out += _ESCAPES[e]
            elif e == 'u':
                out += chr(self.code_point()).encode('utf-8')
            elif e == 'x':
                digits = text[self.pos:self.pos + 2]
                if len(digits) != 2 or any(d not in '0123456789abcdefABCDEF' for d in digits):
                    self.fail('malformed hex escape')
                out.append(int(digits, 16))
                self.pos += 2
            elif e in '0123':
                digits = e + text[self.pos:self.pos + 2]
                if len(digits) != 3 or any(d not in '01234567' for d in digits):
                    self.fail('malformed octal escape')
                out.append(int(digits, 8))
                self.pos += 2
            else:
                self.fail('illegal escape \\%s' % e)
        return out.decode('utf-8', 'surrogateescape')

    def hex4(self):
        digits = self.text[self.pos:self.pos + 4]
        if len(digits) != 4 or any(d not in '0123456789abcdefABCDEF' for d in digits):
            self.fail('illegal character in unicode escape')
        self.pos += 4
        return int(digits, 16)

    def code_point(self):
        high = self.hex4()
        if 0xDC00 <= high <= 0xDFFF:
            self.fail('invalid unicode')
        if 0xD800 <= high <= 0xDBFF:
            if not self.text.startswith('\\u', self.pos):
                self.fail('invalid unicode')
            self.pos += 2
            low = self.hex4()
            if not 0xDC00 <= low <= 0xDFFF:
                self.fail('invalid unicode')
            return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00)
        return high

    def container(self, opening, depth):
        closing = {'(': ')', '[': ']', '{': '}'}[opening]
        self.pos += 1
        items = []
        keyed = opening == '{'
        while True:
            if self.peek() == closing:
                self.pos += 1
                break
            if keyed:
                key = self.value(depth + 1)
                if self.peek() != ':':
                    self.fail('":" expected')
                self.pos += 1
                items.append((key, self.value(depth + 1)))
            else:
                items.append(self.value(depth + 1))
            c = self.peek()
            if c == ',':
                self.pos += 1
                continue
            if c != closing:
                self.fail('"," or "%s" expected' % closing)
        if keyed:
            try:
                return dict(items)
            except TypeError:
                self.fail('a key that is no text, number or tuple')
        # Parentheses always make a tuple: one item is written "(x)".
        return items if opening == '[' else tuple(items)


def read(text):
    reader = _Reader(text)
    value = reader.value()
    if reader.peek() != '':
        reader.fail('text after the value')
    return value
