// xpl/epa/epa_metaphone.cpp — the phonetic key: a working word of upper-case letters, first-letter
// rules, then one code per consonant by the rules of each letter.
#include "xpl/epa/epa_metaphone.h"

#include "xpl/epa/epa_string.h"

namespace {
// Turns a name into a short code in which letters that sound alike share a symbol, so SMITH and
// SMYTH both give SM0. The text is first reduced to upper-case letters in a stack buffer, then the
// word's start and end are adjusted, and one pass codes the letters by their neighbours, read
// through Word. The cases lean on each other: PH is coded at the P, so the H case must stay silent
// after it.
constexpr int kMaxWordLetters = 511;
constexpr int kMaxKeyChars = 127;

bool isVowel(char c) { return c == 'A' || c == 'E' || c == 'I' || c == 'O' || c == 'U'; }
bool isFrontVowel(char c) { return c == 'E' || c == 'I' || c == 'Y'; }

class Word {
 public:
  Word(const char* letters, int length) : m_letters(letters), m_length(length) {}
  // Positions outside the word read as a space.
  char at(int i) const { return i >= 0 && i < m_length ? m_letters[i] : ' '; }
  int length() const { return m_length; }

 private:
  const char* m_letters;
  int m_length;
};
}  // namespace

void EPA_Metaphone(const EPA_String& text, EPA_String& key) {
  char letters[kMaxWordLetters + 1];
  int n = 0;
  for (const char* p = text.cString(); *p != 0 && n < kMaxWordLetters; ++p) {
    char c = *p;
    // Spaces, punctuation and bytes above 127 vanish, so the letters on either side become
    // neighbours: O'BRIEN is coded as OBRIEN.
    if (!EPA_IsAsciiLetter(static_cast<unsigned char>(c))) continue;
    letters[n++] = static_cast<char>(c >= 'a' ? c - 32 : c);
  }
  letters[n] = 0;
  const char* start = letters;
  // First letters.
  if (n >= 2) {
    char a = start[0], b = start[1];
    if ((a == 'A' && b == 'E') || (a == 'G' && b == 'N') || (a == 'K' && b == 'N') || (a == 'P' && b == 'N') ||
        (a == 'W' && b == 'R')) {
      ++start;
      --n;
    }
  }
  char* word = letters + (start - letters);
  if (n >= 1 && word[0] == 'X') word[0] = 'S';
  if (n >= 2 && word[0] == 'W' && word[1] == 'H') {
    word[1] = word[0];
    ++word;
    --n;
  }
  // Only one final S goes, so CATS and CAT both give KT. Word gets the shortened length and reads
  // that place as a space.
  if (n >= 1 && word[n - 1] == 'S') --n;

  Word w(word, n);
  char out[kMaxKeyChars + 2];
  int k = 0;
  const int L = n;
  auto put = [&](const char* code) {
    // A two-character code is cut when the key fills up: with 126 characters stored, X adds only
    // its K.
    for (; *code != 0 && k < kMaxKeyChars; ++code) out[k++] = *code;
  };
  for (int i = 0; i < L && k < kMaxKeyChars; ++i) {
    char cur = w.at(i), prev = w.at(i - 1), next = w.at(i + 1), after = w.at(i + 2), after2 = w.at(i + 3);
    if (i == 0 && isVowel(cur)) {
      put(cur == 'A' ? "A" : cur == 'E' ? "E" : cur == 'I' ? "I" : cur == 'O' ? "O" : "U");
      continue;
    }
    // That last letter sees its twin as prev, which is how BIGGER gets K instead of J: BKR.
    if (next == cur) continue;  // of a doubled letter only the last is coded
    if (isVowel(cur)) continue;
    switch (cur) {
      case 'B':
        if (i == L - 1 && prev == 'M') break;
        put("B");
        break;
      case 'C':
        // From the third letter on, the S already stands for SCE, SCI and SCY: ASCENT gives ASNT.
        if (i >= 2 && prev == 'S' && isFrontVowel(next)) break;
        if (i >= 1 && next == 'I' && after == 'A') { put("X"); break; }
        if (isFrontVowel(next)) { put("S"); break; }
        if (i >= 2 && prev == 'S') { put("K"); break; }
        if (next == 'H') { put((i >= 1 || isVowel(after)) ? "X" : "K"); break; }
        if (prev == 'C') { put("C"); break; }
        put("K");
        break;
      case 'D':
        put(next == 'G' && isFrontVowel(after) ? "J" : "T");
        break;
      case 'F': put("F"); break;
      case 'J': put("J"); break;
      case 'L': put("L"); break;
      case 'M': put("M"); break;
      case 'N': put("N"); break;
      case 'R': put("R"); break;
      case 'G':
        // NIGHT gives NT: the G is dropped here, and the H case is silent after G.
        if (i < L - 2 && next == 'H' && !isVowel(after)) break;
        if (i == L - 4 && next == 'N' && after == 'E' && after2 == 'D') break;
        if (i == L - 2 && next == 'N') break;
        if (prev == 'D' && isFrontVowel(next)) break;
        put(isFrontVowel(next) && prev != 'G' ? "J" : "K");
        break;
      case 'H':
        if (isVowel(prev) && !isVowel(next)) break;
        if (prev == 'C' || prev == 'S' || prev == 'P' || prev == 'T' || prev == 'G') break;
        put("H");
        break;
      case 'K':
        if (prev == 'C') break;
        put("K");
        break;
      case 'P': put(next == 'H' ? "F" : "P"); break;
      case 'Q': put("K"); break;
      case 'S':
        if (i >= 2 && next == 'I' && (after == 'O' || after == 'A')) { put("X"); break; }
        put(next == 'H' ? "X" : "S");
        break;
      case 'T':
        if (i >= 2 && next == 'I' && (after == 'O' || after == 'A')) { put("X"); break; }
        // The code is the digit zero: THIN gives 0N, while THROW, with a consonant after its
        // initial TH, gives TR.
        if (next == 'H') { put((i >= 1 || isVowel(after)) ? "0" : "T"); break; }
        // Applies only when a letter follows the H: WATCHER gives WXR, WATCH gives WTX.
        if (i < L - 3 && next == 'C' && after == 'H') break;
        put("T");
        break;
      case 'V': put("F"); break;
      case 'W':
      case 'Y':
        if (i != L - 1 && isVowel(next)) put(cur == 'W' ? "W" : "Y");
        break;
      case 'X': put("KS"); break;
      case 'Z': put("S"); break;
      default: break;
    }
  }
  out[k] = 0;
  // Written last, when text is no longer read, so both arguments may be the same string.
  key = EPA_String(out, k);
}
