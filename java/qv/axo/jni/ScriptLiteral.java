// java/qv/axo/jni/ScriptLiteral.java — the scripts' literal text form on the Java side.
// Reads None/True/False, integers (Long, or BigInteger past 64 bits), floats (Double), quoted
// strings with the scripts' escapes, lists, tuples (Tuple) and dictionaries (LinkedHashMap, in
// order); a text starting with '~' is the compressed form: Base64 of a zero byte, the text's
// length plus one (32 bits, little-endian) and the zlib stream of the text and a zero byte.
// print() writes the form the server's value reader reads back.
package qv.axo.jni;

import java.io.ByteArrayOutputStream;
import java.math.BigInteger;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.zip.Inflater;

public final class ScriptLiteral {
    /** A script tuple: a list printed in parentheses. */
    public static final class Tuple extends ArrayList<Object> {}

    private static final int kMaxDepth = 200;
    private static final int kMaxInflatedChars = 64 << 20;

    private final String text;
    private int pos;

    private ScriptLiteral(String text) { this.text = text; }

    public static Object parse(String text) throws Exception {
        if (text == null) throw new IllegalArgumentException("null literal");
        if (text.startsWith("~")) text = inflate(text.substring(1));
        ScriptLiteral reader = new ScriptLiteral(text);
        return reader.value(0);
    }

    public static String print(Object value) {
        StringBuilder out = new StringBuilder();
        write(value, out, 0);
        return out.toString();
    }

    /** The compressed '~' form of print(value). */
    public static String printTilde(Object value) {
        byte[] text = utf8(print(value));
        byte[] input = java.util.Arrays.copyOf(text, text.length + 1);
        java.util.zip.Deflater deflater = new java.util.zip.Deflater(9);
        deflater.setInput(input);
        deflater.finish();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        int n = input.length;
        out.write(0);
        for (int i = 0; i < 4; ++i) out.write((n >>> (8 * i)) & 0xff);
        byte[] buf = new byte[8192];
        while (!deflater.finished()) out.write(buf, 0, deflater.deflate(buf));
        deflater.end();
        return "~" + Base64.getEncoder().encodeToString(out.toByteArray());
    }

    // ---- Reading ----

    private static String inflate(String encoded) throws Exception {
        byte[] block = Base64.getMimeDecoder().decode(encoded);
        if (block.length < 6) throw new IllegalArgumentException("short compressed literal");
        long stored = (block[1] & 0xffL) | (block[2] & 0xffL) << 8 | (block[3] & 0xffL) << 16 | (block[4] & 0xffL) << 24;
        if (stored < 1 || stored > kMaxInflatedChars) throw new IllegalArgumentException("bad compressed length");
        Inflater inflater = new Inflater();
        inflater.setInput(block, 5, block.length - 5);
        byte[] out = new byte[(int) stored];
        int n = 0;
        while (n < out.length && !inflater.finished()) {
            int got = inflater.inflate(out, n, out.length - n);
            if (got == 0 && (inflater.needsInput() || inflater.needsDictionary())) break;
            n += got;
        }
        inflater.end();
        if (n != stored || out[n - 1] != 0) throw new IllegalArgumentException("bad compressed literal");
        return fromUtf8(out, n - 1);
    }

    // UTF-8 that keeps lone surrogates in their three-byte form both ways (the scripts' dirty
    // text, U+DC80..U+DCFF), where the standard charset would replace them.
    static byte[] utf8(String s) {
        ByteArrayOutputStream out = new ByteArrayOutputStream(s.length() + 16);
        for (int i = 0; i < s.length(); ++i) {
            int c = s.charAt(i);
            if (Character.isHighSurrogate((char) c) && i + 1 < s.length() && Character.isLowSurrogate(s.charAt(i + 1))) {
                c = Character.toCodePoint((char) c, s.charAt(++i));
            }
            if (c < 0x80) out.write(c);
            else if (c < 0x800) { out.write(0xC0 | (c >> 6)); out.write(0x80 | (c & 0x3F)); }
            else if (c < 0x10000) { out.write(0xE0 | (c >> 12)); out.write(0x80 | ((c >> 6) & 0x3F)); out.write(0x80 | (c & 0x3F)); }
            else {
                out.write(0xF0 | (c >> 18)); out.write(0x80 | ((c >> 12) & 0x3F));
                out.write(0x80 | ((c >> 6) & 0x3F)); out.write(0x80 | (c & 0x3F));
            }
        }
        return out.toByteArray();
    }

    static String fromUtf8(byte[] b, int n) {
        StringBuilder out = new StringBuilder(n);
        for (int i = 0; i < n;) {
            int c = b[i] & 0xFF;
            int extra = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c < 0xF5 ? 3 : -1;
            int cp = extra == 1 ? c & 0x1F : extra == 2 ? c & 0x0F : c & 0x07;
            boolean ok = extra >= 0 && i + extra < n;
            for (int k = 1; ok && k <= extra; ++k) {
                if ((b[i + k] & 0xC0) != 0x80) ok = false;
                else cp = (cp << 6) | (b[i + k] & 0x3F);
            }
            if (extra == 0) cp = c;
            if (!ok) { out.append((char) (0xDC00 + c)); ++i; continue; }
            out.appendCodePoint(cp);
            i += extra + 1;
        }
        return out.toString();
    }

    private void blanks() {
        while (pos < text.length() && Character.isWhitespace(text.charAt(pos))) ++pos;
    }

    private IllegalArgumentException error(String what) {
        return new IllegalArgumentException(what + " at " + pos);
    }

    private boolean word(String w) {
        if (text.startsWith(w, pos)) {
            pos += w.length();
            return true;
        }
        return false;
    }

    private Object value(int depth) {
        if (depth > kMaxDepth) throw error("too deeply nested");
        blanks();
        if (pos >= text.length()) throw error("end of text");
        char c = text.charAt(pos);
        switch (c) {
            case '[': return sequence(']', new ArrayList<Object>(), depth);
            case '(': return sequence(')', new Tuple(), depth);
            case '{': return dict(depth);
            case '\'': case '"': return string(c);
            default: break;
        }
        if (word("None")) return null;
        if (word("True")) return Boolean.TRUE;
        if (word("False")) return Boolean.FALSE;
        return number();
    }

    private Object sequence(char close, List<Object> out, int depth) {
        ++pos;
        for (;;) {
            blanks();
            if (pos < text.length() && text.charAt(pos) == close) { ++pos; return out; }
            out.add(value(depth + 1));
            blanks();
            if (pos < text.length() && text.charAt(pos) == ',') { ++pos; continue; }
            if (pos < text.length() && text.charAt(pos) == close) { ++pos; return out; }
            throw error("expected ',' or '" + close + "'");
        }
    }

    private Object dict(int depth) {
        ++pos;
        Map<Object, Object> out = new LinkedHashMap<>();
        for (;;) {
            blanks();
            if (pos < text.length() && text.charAt(pos) == '}') { ++pos; return out; }
            Object key = value(depth + 1);
            blanks();
            if (pos >= text.length() || text.charAt(pos) != ':') throw error("expected ':'");
            ++pos;
            out.put(key, value(depth + 1));
            blanks();
            if (pos < text.length() && text.charAt(pos) == ',') { ++pos; continue; }
            if (pos < text.length() && text.charAt(pos) == '}') { ++pos; return out; }
            throw error("expected ',' or '}'");
        }
    }

    private Object number() {
        int start = pos;
        if (pos < text.length() && (text.charAt(pos) == '-' || text.charAt(pos) == '+')) ++pos;
        boolean real = false;
        while (pos < text.length()) {
            char c = text.charAt(pos);
            if (Character.isDigit(c)) { ++pos; continue; }
            if (c == '.' || c == 'e' || c == 'E') { real = true; ++pos; continue; }
            if ((c == '-' || c == '+') && (text.charAt(pos - 1) == 'e' || text.charAt(pos - 1) == 'E')) { ++pos; continue; }
            break;
        }
        String digits = text.substring(start, pos);
        if (pos < text.length() && (text.charAt(pos) == 'L' || text.charAt(pos) == 'l')) ++pos;
        if (digits.isEmpty() || digits.equals("-") || digits.equals("+")) throw error("not a literal");
        if (real) return Double.valueOf(digits);
        BigInteger big = new BigInteger(digits);
        return big.bitLength() < 64 ? (Object) Long.valueOf(big.longValue()) : big;
    }

    private int hex(int count) {
        if (pos + count > text.length()) throw error("short escape");
        int v = Integer.parseInt(text.substring(pos, pos + count), 16);
        pos += count;
        return v;
    }

    private String string(char quote) {
        ++pos;
        boolean triple = text.startsWith("" + quote + quote, pos);
        if (triple) pos += 2;
        StringBuilder out = new StringBuilder();
        for (;;) {
            if (pos >= text.length()) throw error("end of text inside a string");
            char c = text.charAt(pos);
            if (c == quote) {
                if (!triple) { ++pos; return out.toString(); }
                if (text.startsWith("" + quote + quote + quote, pos)) { pos += 3; return out.toString(); }
            }
            if (c != '\\') { out.append(c); ++pos; continue; }
            if (pos + 1 >= text.length()) throw error("end of text inside a string");
            char e = text.charAt(pos + 1);
            pos += 2;
            switch (e) {
                case 'n': out.append('\n'); break;
                case 'r': out.append('\r'); break;
                case 't': out.append('\t'); break;
                case 'u': out.append((char) hex(4)); break;
                case 'x': out.append((char) hex(2)); break;
                case 's': out.appendCodePoint(0x10FFF1); break;
                case '{': out.appendCodePoint(0x10FFF9); break;
                case '[': out.appendCodePoint(0x10FFFA); break;
                default:
                    if (e >= '0' && e <= '7') {
                        if (pos + 2 > text.length()) throw error("malformed octal escape");
                        out.append((char) Integer.parseInt(text.substring(pos - 1, pos + 2), 8));
                        pos += 2;
                    } else {
                        out.append(e);
                    }
            }
        }
    }

    // ---- Writing ----

    private static void write(Object v, StringBuilder out, int depth) {
        if (depth > kMaxDepth) throw new IllegalArgumentException("too deeply nested");
        if (v == null) { out.append("None"); return; }
        if (v instanceof Boolean) { out.append(((Boolean) v) ? "True" : "False"); return; }
        if (v instanceof Long || v instanceof Integer || v instanceof BigInteger || v instanceof Short) { out.append(v.toString()); return; }
        if (v instanceof Double || v instanceof Float) { writeDouble(((Number) v).doubleValue(), out); return; }
        if (v instanceof CharSequence) { writeString(v.toString(), out); return; }
        if (v instanceof Map) {
            out.append('{');
            boolean first = true;
            for (Map.Entry<?, ?> e : ((Map<?, ?>) v).entrySet()) {
                if (!first) out.append(", ");
                first = false;
                write(e.getKey(), out, depth + 1);
                out.append(": ");
                write(e.getValue(), out, depth + 1);
            }
            out.append('}');
            return;
        }
        if (v instanceof List) {
            boolean tuple = v instanceof Tuple;
            List<?> items = (List<?>) v;
            out.append(tuple ? '(' : '[');
            for (int i = 0; i < items.size(); ++i) {
                if (i > 0) out.append(", ");
                write(items.get(i), out, depth + 1);
            }
            if (tuple && items.size() == 1) out.append(',');
            out.append(tuple ? ')' : ']');
            return;
        }
        if (v instanceof Object[]) {
            List<Object> items = new ArrayList<>(java.util.Arrays.asList((Object[]) v));
            write(items, out, depth);
            return;
        }
        writeString(v.toString(), out);
    }

    private static void writeDouble(double d, StringBuilder out) {
        if (d == Math.rint(d) && Math.abs(d) < 1e15) {
            out.append(String.format(java.util.Locale.ROOT, "%.1f", d));
            return;
        }
        out.append(Double.toString(d).replace('E', 'e'));
    }

    private static void writeString(String s, StringBuilder out) {
        out.append('\'');
        for (int i = 0; i < s.length(); ++i) {
            char c = s.charAt(i);
            switch (c) {
                case '\'': out.append("\\'"); break;
                case '\\': out.append("\\\\"); break;
                case '\n': out.append("\\n"); break;
                case '\r': out.append("\\r"); break;
                case '\t': out.append("\\t"); break;
                default:
                    if (c < 16) out.append(String.format("\\0%02o", (int) c));
                    else out.append(c);
            }
        }
        out.append('\'');
    }
}
