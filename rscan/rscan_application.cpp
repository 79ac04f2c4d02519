// rscan/rscan_application.cpp — application(): controls by name and their methods.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <unordered_set>

#include "rscan/rscan.h"
#include "src/axo_nt/axo_nt_scm.h"
#include "src/qtui/qtui.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_int.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_none.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/epa/epa_unicode.h"
#include "xpl/xpk/xpk_numtext.h"

namespace {
// Position `index` of the call, as its text form; a missing position is the tuple's IndexError.
std::string appText(const AXO_Tuple& args, int32_t index) {
  AXO_Object value;
  AXO_Tuple_GetItem(args.getObject(), index, value);
  return AXO_Object_AsString(value);
}
// Gives the argument itself rather than its text, for calls that pass lists or dictionaries. A
// missing position fails as in appText.
AXO_Object appItem(const AXO_Tuple& args, int32_t index) {
  AXO_Object value;
  AXO_Tuple_GetItem(args.getObject(), index, value);
  return value;
}
// The text "0" alone means off; an empty string or a word such as "False" counts as on.
bool appFlag(const AXO_Tuple& args, int32_t index) { return appText(args, index) != "0"; }
// The length is passed explicitly, so text with embedded zero characters is not cut short.
QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
std::string us(const QString& text) { return text.toUtf8().toStdString(); }

void setMemo(QPlainTextEdit* memo, const std::string& text) {
  // One line per piece between line feeds: "a\nb\n" leaves an empty last line.
  memo->setUpdatesEnabled(false);
  memo->clear();
  QStringList lines = qs(text).split(QChar('\n'));
  memo->setPlainText(lines.join(QChar('\n')));
  memo->setUpdatesEnabled(true);
}

// Scripts get Windows line ends: a memo showing "a" and "b" on two lines reads back as "a\r\nb".
std::string memoText(QPlainTextEdit* memo) {
  QStringList lines = memo->toPlainText().split(QChar('\n'));
  return us(lines.join("\r\n"));
}

// Backs both SetText and SetValue. For buttons and labels an empty text means "hide" and leaves
// the old caption in place, so getText still returns that caption afterwards. Kinds without a case
// ignore the call.
void setText(const RScan_Control& c, const std::string& text) {
  QObject* o = c.object;
  switch (c.kind) {
    case RScan_Kind::button:
    case RScan_Kind::radio:
    case RScan_Kind::check: {
      auto* b = static_cast<QAbstractButton*>(o);
      if (text.empty()) {
        b->hide();
      } else {
        b->setText(qs(text));
        // A new caption also re-enables the button, so a script that wants it captioned but
        // disabled must send Enabled after SetText.
        b->setEnabled(true);
        b->show();
      }
      break;
    }
    case RScan_Kind::label: {
      auto* l = static_cast<QLabel*>(o);
      if (text.empty()) {
        l->hide();
      } else {
        l->setText(qs(text));
        l->show();
      }
      break;
    }
    case RScan_Kind::edit: static_cast<QLineEdit*>(o)->setText(qs(text)); break;
    case RScan_Kind::combo: {
      auto* combo = static_cast<QComboBox*>(o);
      // setEditText has no effect on a read-only combo, so the first SetText turns the box into an
      // editable one, and it stays that way.
      if (!combo->isEditable()) combo->setEditable(true);
      combo->setEditText(qs(text));
      break;
    }
    case RScan_Kind::memo: setMemo(static_cast<QPlainTextEdit*>(o), text); break;
    case RScan_Kind::form: static_cast<QWidget*>(o)->setWindowTitle(qs(text)); break;
    case RScan_Kind::application: QApplication::setApplicationName(qs(text)); break;
    case RScan_Kind::group: static_cast<QGroupBox*>(o)->setTitle(qs(text)); break;
    case RScan_Kind::progress:
      // QProgressBar ignores values outside its range, so they are pulled to the nearest end:
      // "150" becomes 100 and "-5" becomes 0.
      static_cast<QProgressBar*>(o)->setValue(std::clamp(XPK_ParseInt32(text.c_str()), 0, 100));
      break;
    default: break;
  }
}

// Not the full mirror of setText: forms, groups and progress bars accept a text there but answer
// an empty string here.
std::string getText(const RScan_Control& c) {
  QObject* o = c.object;
  switch (c.kind) {
    case RScan_Kind::button:
    case RScan_Kind::radio:
    case RScan_Kind::check: return us(static_cast<QAbstractButton*>(o)->text());
    case RScan_Kind::label: return us(static_cast<QLabel*>(o)->text());
    case RScan_Kind::edit: return us(static_cast<QLineEdit*>(o)->text());
    case RScan_Kind::memo: return memoText(static_cast<QPlainTextEdit*>(o));
    case RScan_Kind::combo: return us(static_cast<QComboBox*>(o)->currentText());
    default: return std::string();
  }
}

// Names outside the list fall back to the window text colour, so an unknown name gives no error.
QColor colorOf(const std::string& name) {
  // The system colours under a light desktop theme.
  const QPalette p = QApplication::palette();
  if (name == "clScrollBar") return p.color(QPalette::Button);
  if (name == "clBtnFace") return p.color(QPalette::Button);
  if (name == "clBtnHighlight") return p.color(QPalette::Light);
  if (name == "clHighlightText") return p.color(QPalette::HighlightedText);
  return p.color(QPalette::WindowText);
}

// A panel gets the colour as its background, a label as its text colour; other kinds ignore the
// call. The widget's own palette is copied and one role replaced, so its other colours stay.
void setColor(const RScan_Control& c, const std::string& name) {
  if (c.kind != RScan_Kind::panel && c.kind != RScan_Kind::label) return;
  auto* w = static_cast<QWidget*>(c.object);
  QPalette p = w->palette();
  if (c.kind == RScan_Kind::panel) {
    // Without this, Qt does not paint a child widget's Window role and the new background would
    // not show.
    w->setAutoFillBackground(true);
    p.setColor(QPalette::Window, colorOf(name));
  } else {
    p.setColor(QPalette::WindowText, colorOf(name));
  }
  w->setPalette(p);
}

// Fills the list from a dictionary with "items" and, optionally, "columns". With columns, each row
// is a pair of first cell and sequence of further cells, so ("a", ["b", "c"]) fills three columns.
// Without them, each row is one text in a single column with the header hidden. The dictionary is
// read before the view is cleared.
void setListItems(QTreeWidget* view, const AXO_Object& items) {
  AXO_Object columns, rows;
  bool hasColumns = false;
  AXO_Dict_HasKey(items, AXO_String_New("columns"), hasColumns);
  if (hasColumns) AXO_Dict_GetItem(items, AXO_String_New("columns"), columns);
  AXO_Dict_GetItem(items, AXO_String_New("items"), rows);
  view->setUpdatesEnabled(false);
  const bool sorting = view->isSortingEnabled();
  // Sorting is off while rows go in, so they are not moved one by one; restoring it at the end
  // sorts them once.
  view->setSortingEnabled(false);
  view->clear();
  // Set by the Checkboxes command. That command also updates rows already present, so scripts may
  // send it before or after SetItems.
  const bool checkable = view->property("rscanCheckboxes").toBool();
  const Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | (checkable ? Qt::ItemIsUserCheckable : Qt::NoItemFlags);
  // Rows are collected here first and have no owner until addTopLevelItems, so the error path has
  // to delete them itself.
  QList<QTreeWidgetItem*> made;
  try {
  if (hasColumns) {
    view->setHeaderHidden(false);
    QStringList captions;
    const int32_t n = columns->__len__();
    for (int32_t i = 0; i < n; ++i) {
      AXO_Object column, caption;
      AXO_List_GetItem(columns, i, column);
      // A column without a caption gets a blank header instead of stopping the whole fill.
      AXO_Dict_Find(column, AXO_String_New("caption"), caption);
      captions << (caption.isEmpty() ? QString() : qs(AXO_Object_AsString(caption)));
    }
    // An empty column list still leaves one column, because the first cell of each row needs a
    // place.
    view->setColumnCount(std::max<int>(1, captions.size()));
    view->setHeaderLabels(captions);
    const int32_t rowCount = rows->__len__();
    made.reserve(rowCount);
    AXO_Object pair, first, subs, sub, key;
    for (int32_t i = 0; i < rowCount; ++i) {
      AXO_Object index;
      AXO_Int_Set(index, i);
      rows->__getitem__(pair, index);
      // The same key object is reused for both halves of the pair: index 0 is the first cell,
      // index 1 the sequence of the others.
      AXO_Int_Set(key, 0);
      pair->__getitem__(first, key);
      AXO_Int_Set(key, 1);
      pair->__getitem__(subs, key);
      QStringList texts;
      texts << qs(AXO_Object_AsString(first));
      const int32_t subCount = subs->__len__();
      for (int32_t j = 0; j < subCount; ++j) {
        AXO_Int_Set(key, j);
        subs->__getitem__(sub, key);
        texts << qs(AXO_Object_AsString(sub));
      }
      auto* item = new QTreeWidgetItem(texts);
      item->setFlags(flags);
      // Qt draws a check box once an item has a check state; the user-checkable flag alone shows
      // nothing.
      if (checkable) item->setCheckState(0, Qt::Unchecked);
      made.append(item);
    }
  } else {
    view->setHeaderHidden(true);
    view->setColumnCount(1);
    const int32_t rowCount = rows->__len__();
    made.reserve(rowCount);
    AXO_Object row, index;
    for (int32_t i = 0; i < rowCount; ++i) {
      AXO_Int_Set(index, i);
      rows->__getitem__(row, index);
      auto* item = new QTreeWidgetItem(QStringList{qs(AXO_Object_AsString(row))});
      item->setFlags(flags);
      if (checkable) item->setCheckState(0, Qt::Unchecked);
      made.append(item);
    }
  }
  } catch (...) {
    // A malformed row: the view stays usable and keeps no half-built items.
    qDeleteAll(made);
    // The old rows are already gone, so the list is left empty. Sorting and painting are restored
    // before the error travels on, otherwise the view would stay frozen.
    view->setSortingEnabled(sorting);
    view->setUpdatesEnabled(true);
    throw;
  }
  // From here the view owns the items, and made must not delete them any more.
  view->addTopLevelItems(made);
  view->setSortingEnabled(sorting);
  view->setUpdatesEnabled(true);
}

// Handles combos, which take a plain sequence of texts, and list views, which take the dictionary
// setListItems describes. Other kinds ignore the call.
void setItems(const RScan_Control& c, const AXO_Object& items) {
  if (c.kind == RScan_Kind::combo) {
    auto* combo = static_cast<QComboBox*>(c.object);
    combo->setUpdatesEnabled(false);
    combo->clear();
    QStringList texts;
    const int32_t n = items->__len__();
    AXO_Object item, index;
    for (int32_t i = 0; i < n; ++i) {
      AXO_Int_Set(index, i);
      items->__getitem__(item, index);
      texts << qs(AXO_Object_AsString(item));
    }
    combo->addItems(texts);
    // The first entry becomes current, so GetItemIndex answers 0 after a filled list and -1 after
    // an empty one.
    combo->setCurrentIndex(texts.isEmpty() ? -1 : 0);
    combo->setUpdatesEnabled(true);
  } else if (c.kind == RScan_Kind::listview) {
    setListItems(static_cast<QTreeWidget*>(c.object), items);
  }
}

// Collects first-column captions in row order. GetItems asks for all rows; Selected on a
// multi-select list asks for the ticked ones, so there a highlighted row without a tick does not
// count.
void listCaptions(AXO_Object& result, QTreeWidget* view, bool onlyChecked) {
  AXO_List_New(result, view->topLevelItemCount());
  for (int i = 0; i < view->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = view->topLevelItem(i);
    if (onlyChecked && item->checkState(0) != Qt::Checked) continue;
    AXO_List_Append(result, AXO_String_New(us(item->text(0))));
  }
}

// Guards the casts to QWidget in Focus and Visible. The application, timer and dialog kinds must
// not take them. Labels answer false too, which keeps focus off them, and Visible lets them in
// separately. A new kind falls to true, so one without a widget must be added to the list.
bool isWindowed(RScan_Kind kind) {
  switch (kind) {
    case RScan_Kind::application:
    case RScan_Kind::label:
    case RScan_Kind::timer:
    case RScan_Kind::savedialog:
    case RScan_Kind::folderbrowser:
    case RScan_Kind::favorites: return false;
    default: return true;
  }
}

// In multi-select mode the argument, a list or one caption, describes the complete selection:
// matching rows are ticked and the rest unticked. In single mode the first matching row becomes
// current, and no match leaves the current row as it was.
void selectInList(QTreeWidget* view, const AXO_Object& what) {
  const bool multi = view->property("rscanMultiSelect").toBool();
  if (multi) {
    if (what.is(kAxoListType)) {
      // A set makes each row one lookup instead of a walk through the wanted list, and repeated
      // names in it do no harm.
      std::unordered_set<std::string> wanted;
      const int32_t n = what->__len__();
      wanted.reserve(static_cast<size_t>(n) * 2);
      AXO_Object item;
      for (int32_t i = 0; i < n; ++i) {
        AXO_List_GetItem(what, i, item);
        wanted.insert(AXO_Object_AsString(item));
      }
      for (int i = 0; i < view->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = view->topLevelItem(i);
        it->setCheckState(0, wanted.count(us(it->text(0))) != 0 ? Qt::Checked : Qt::Unchecked);
      }
    } else {
      const QString text = qs(AXO_Object_AsString(what));
      for (int i = 0; i < view->topLevelItemCount(); ++i) {
        QTreeWidgetItem* it = view->topLevelItem(i);
        it->setCheckState(0, it->text(0) == text ? Qt::Checked : Qt::Unchecked);
      }
    }
  } else {
    EPA_Unicode wanted;
    wanted.setUtf8(AXO_Object_AsString(what).c_str());
    EPA_Unicode caption;
    for (int i = 0; i < view->topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = view->topLevelItem(i);
      caption.setUtf8(us(it->text(0)).c_str());
      if (caption.compare(wanted, true) == 0) {
        view->setCurrentItem(it);
        break;
      }
    }
  }
  view->viewport()->update();
}

void setInt(AXO_Object& result, int32_t value) { AXO_Int_Set(result, value); }
//! A size or interval from the script: never negative, never past what Qt accepts.
int appSize(const AXO_Tuple& args, int32_t index) {
  return std::clamp(XPK_ParseInt32(appText(args, index).c_str()), 0, QWIDGETSIZE_MAX);
}

// Shared by the folder and save dialogs. An empty result means no choice was made, and the callers
// turn it into 0 for the script.
std::string runFileDialog(QFileDialog* d, const char* kind) {
  std::string answer;
  const std::string initial = us(d->directory().absolutePath());
  // An answer provided here replaces the dialog completely. An empty one is returned as it is and
  // so reads as a cancel.
  if (qtui::provideAnswer(kind, us(d->windowTitle()), initial, "", answer)) return answer;
  if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty()) return std::string();
  return us(d->selectedFiles().first());
}

// Runs application("Command", control, word, ...): position 2 holds the word and parameters start
// at 3. A word the control's kind does not know does nothing and leaves the result empty, which
// RScan_ApplicationCommand turns into None.
void command(AXO_Object& result, const RScan_Control& c, const AXO_Tuple& args) {
  const std::string cmd = appText(args, 2);
  // Answered before the switch, so it works for every kind of control.
  if (cmd == "GetName") {
    AXO_String_Set(result, std::string_view(c.component));
    return;
  }
  QObject* o = c.object;
  switch (c.kind) {
    case RScan_Kind::listview: {
      auto* view = static_cast<QTreeWidget*>(o);
      if (cmd == "InvertAll" || cmd == "SelectAll") {
        for (int i = 0; i < view->topLevelItemCount(); ++i) {
          QTreeWidgetItem* it = view->topLevelItem(i);
          // SelectAll ticks each row whatever its state; InvertAll ticks exactly those rows that
          // were not fully ticked.
          const bool on = cmd == "SelectAll" || it->checkState(0) != Qt::Checked;
          it->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
        }
      } else if (cmd == "MultiSelect") {
        const bool on = appFlag(args, 3);
        // The mode is kept as a property because Select and Selected read it later to choose
        // between ticks and the current row.
        view->setProperty("rscanMultiSelect", on);
        view->setSelectionMode(on ? QAbstractItemView::MultiSelection : QAbstractItemView::SingleSelection);
      } else if (cmd == "Checkboxes") {
        const bool on = appFlag(args, 3);
        view->setProperty("rscanCheckboxes", on);
        for (int i = 0; i < view->topLevelItemCount(); ++i) {
          QTreeWidgetItem* it = view->topLevelItem(i);
          if (on) {
            it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
            // Switching check boxes on clears ticks the rows already had, even when the boxes were
            // showing.
            it->setCheckState(0, Qt::Unchecked);
          } else {
            it->setFlags(it->flags() & ~Qt::ItemIsUserCheckable);
            // Dropping the flag only stops the user from changing the box; removing the stored
            // state makes it disappear.
            it->setData(0, Qt::CheckStateRole, QVariant());
          }
        }
      } else if (cmd == "Select") {
        selectInList(view, appItem(args, 3));
      } else if (cmd == "Selected") {
        // With multi-select the ticks are the selection. Otherwise the answer is still a list,
        // holding the current row's caption or nothing.
        if (view->property("rscanMultiSelect").toBool()) {
          listCaptions(result, view, true);
        } else {
          AXO_List_New(result);
          if (QTreeWidgetItem* it = view->currentItem()) AXO_List_Append(result, AXO_String_New(us(it->text(0))));
        }
      }
      return;
    }
    case RScan_Kind::radio:
      if (cmd == "Check") static_cast<QRadioButton*>(o)->setChecked(true);
      if (cmd == "Checked") setInt(result, static_cast<QRadioButton*>(o)->isChecked() ? 1 : 0);
      return;
    case RScan_Kind::check:
      if (cmd == "Check") static_cast<QCheckBox*>(o)->setChecked(true);
      if (cmd == "Clear") static_cast<QCheckBox*>(o)->setChecked(false);
      if (cmd == "Checked") setInt(result, static_cast<QCheckBox*>(o)->isChecked() ? 1 : 0);
      return;
    case RScan_Kind::combo:
      if (cmd == "GetItemIndex") setInt(result, static_cast<QComboBox*>(o)->currentIndex());
      if (cmd == "SetItemIndex") static_cast<QComboBox*>(o)->setCurrentIndex(XPK_ParseInt32(appText(args, 3).c_str()));
      return;
    case RScan_Kind::memo:
      // appendPlainText starts a new paragraph, so the text goes on its own line and the script
      // need not send a line feed.
      if (cmd == "Append") static_cast<QPlainTextEdit*>(o)->appendPlainText(qs(appText(args, 3)));
      return;
    case RScan_Kind::form: {
      auto* w = static_cast<QWidget*>(o);
      if (cmd == "Repaint") w->repaint();
      if (cmd == "Show") w->show();
      if (cmd == "Hide") w->hide();
      if (cmd == "DoubleBuffered") w->setAttribute(Qt::WA_PaintOnScreen, false);  // Qt always buffers
      // Sets minimum and maximum width together, so the user can no longer change the form's width
      // by dragging.
      if (cmd == "Width") w->setFixedWidth(appSize(args, 3));
      if (cmd == "SetCaption") w->setWindowTitle(qs(appText(args, 3)));
      return;
    }
    case RScan_Kind::label:
      if (cmd == "Repaint") static_cast<QWidget*>(o)->repaint();
      return;
    case RScan_Kind::pages:
      if (cmd == "ActivePage") {
        const RScan_Control* page = FindControlByName(appText(args, 3));
        // The name comes from the script and may belong to any control, so the kind is checked
        // before the cast. An unknown name or another kind leaves the current page showing.
        if (page != nullptr && page->kind == RScan_Kind::page)
          static_cast<QStackedWidget*>(o)->setCurrentWidget(static_cast<QWidget*>(page->object));
      }
      return;
    case RScan_Kind::folderbrowser: {
      auto* d = static_cast<QFileDialog*>(o);
      if (cmd == "Execute") {
        const std::string chosen = runFileDialog(d, "folder");
        // The choice is kept in the dialog itself, where GetFolder reads it. After a cancel the
        // earlier folder stays.
        if (!chosen.empty()) d->setDirectory(qs(chosen));
        setInt(result, chosen.empty() ? 0 : 1);
      }
      if (cmd == "SetFolder") d->setDirectory(qs(appText(args, 3)));
      if (cmd == "GetFolder") AXO_String_Set(result, us(d->directory().absolutePath()));
      return;
    }
    case RScan_Kind::favorites:
      if (cmd == "Execute") {
        // This desktop keeps no browser favourites: the dialog shows the address and stores nothing.
        const std::string title = appText(args, 3), address = appText(args, 4);
        std::string answer;
        if (qtui::provideAnswer("favorites", address, title, "OK", answer)) return;
        // Form1 as parent keeps the box above the main form. The box lives on the stack, and the
        // widgets in its layout are its children, so they go with it.
        QDialog box(RScan_Form("Form1"));
        box.setWindowTitle(qs(title));
        auto* layout = new QVBoxLayout(&box);
        layout->addWidget(new QLabel(qs(address)));
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
        QObject::connect(buttons, &QDialogButtonBox::accepted, &box, &QDialog::accept);
        layout->addWidget(buttons);
        box.exec();
      }
      return;
    case RScan_Kind::savedialog: {
      auto* d = static_cast<QFileDialog*>(o);
      if (cmd == "Execute") {
        const std::string chosen = runFileDialog(d, "save");
        // GetFileName reads this property, not the dialog. A cancel stores an empty name, which
        // also wipes one given earlier through SetFileName.
        d->setProperty("rscanFileName", qs(chosen));
        setInt(result, chosen.empty() ? 0 : 1);
      }
      if (cmd == "SetInitialDir") d->setDirectory(qs(appText(args, 3)));
      if (cmd == "SetFileName") {
        d->selectFile(qs(appText(args, 3)));
        // Stored as well as selected, so GetFileName already answers this name before Execute has
        // run.
        d->setProperty("rscanFileName", qs(appText(args, 3)));
      }
      if (cmd == "SetFilter") {
        // "Text|*.txt|All|*.*" pairs become Qt's "Text (*.txt)" lines.
        const QStringList parts = qs(appText(args, 3)).split('|');
        QStringList filters;
        // The step of two takes a caption and its patterns together, and a last part without a
        // partner is dropped. "Images|*.png;*.bmp|All" gives the single line "Images (*.png
        // *.bmp)".
        for (int i = 0; i + 1 < parts.size(); i += 2) filters << parts[i] + " (" + QString(parts[i + 1]).replace(';', ' ') + ")";
        d->setNameFilters(filters);
      }
      if (cmd == "SetDefault") d->setDefaultSuffix(qs(appText(args, 3)));
      if (cmd == "GetFileName") AXO_String_Set(result, us(d->property("rscanFileName").toString()));
      return;
    }
    case RScan_Kind::button:
      if (cmd == "SetDefault") {
        auto* b = static_cast<QPushButton*>(o);
        // The mark is cleared on all push buttons of the window first, so that one button at most
        // carries it.
        if (QWidget* parent = b->window())
          for (QPushButton* other : parent->findChildren<QPushButton*>()) other->setProperty("rscanDefault", false);
        b->setProperty("rscanDefault", true);
        b->setDefault(true);
      }
      return;
    case RScan_Kind::timer:
      // Qt restarts a running timer when its interval changes, so the wait begins anew.
      if (cmd == "Interval") static_cast<QTimer*>(o)->setInterval(appSize(args, 3));
      return;
    case RScan_Kind::panel: {
      auto* w = static_cast<QWidget*>(o);
      // Unlike Height, the position is not clamped, so a panel may be moved above its parent's
      // upper edge.
      if (cmd == "Top") w->move(w->x(), XPK_ParseInt32(appText(args, 3).c_str()));
      if (cmd == "Height") w->resize(w->width(), appSize(args, 3));
      return;
    }
    default: return;
  }
}

struct StyleWord {
  const char* word;
  uint32_t value;
};
// Values follow the Windows MessageBox flags and are combined with OR. The lowest hex digit picks
// the button set, the next the icon and the third the default button. Several words are 0 because
// they name the default of their group.
const StyleWord kStyleWords[] = {
    {"ABORTRETRYIGNORE", 0x2}, {"CANCELTRYCONTINUE", 0x6}, {"HELP", 0x4000}, {"OK", 0x0}, {"OKCANCEL", 0x1},
    {"RETRYCANCEL", 0x5}, {"YESNO", 0x4}, {"YESNOCANCEL", 0x3}, {"ICONEXCLAMATION", 0x30}, {"ICONWARNING", 0x30},
    {"ICONINFORMATION", 0x40}, {"ICONQUESTION", 0x20}, {"SETFOREGROUND", 0x10000}, {"SERVICE_NOTIFICATION", 0x200000},
    {"ICONSTOP", 0x10}, {"DEFBUTTON1", 0x0}, {"DEFBUTTON2", 0x100}, {"DEFBUTTON3", 0x200}, {"DEFBUTTON4", 0x300},
    {"APPLMODAL", 0x0}, {"SYSTEMMODAL", 0x1000}, {"TASKMODAL", 0x2000}, {"DEFAULT_DESKTOP_ONLY", 0x20000},
    {"RIGHT", 0x80000}, {"RTLREADING", 0x100000}, {"TOPMOST", 0x40000}, {"SERVICE_NOTIFICATION_NT3X", 0x40000},
};

// Shows the box and returns the pressed button's English word. For YESNO, ICONQUESTION and
// DEFBUTTON2 the style is 0x4 | 0x20 | 0x100 = 0x124: set 4 is Yes and No, the icon is the
// question mark, and index 1 makes No the default.
std::string messageBox(const std::string& text, const std::string& caption, uint32_t style) {
  // The position in this table is the button-set value from kStyleWords, so the order must not
  // change.
  static const std::vector<std::vector<const char*>> kButtons = {
      {"OK"}, {"OK", "Cancel"}, {"Abort", "Retry", "Ignore"}, {"Yes", "No", "Cancel"}, {"Yes", "No"},
      {"Retry", "Cancel"}, {"Cancel", "TryAgain", "Continue"}};
  const uint32_t type = style & 0xF;
  // Values 7 to 15 have no entry and get the single OK button.
  const std::vector<const char*>& words = type < kButtons.size() ? kButtons[type] : kButtons[0];
  uint32_t defIndex = (style & 0xF00) >> 8;
  // A default beyond the last button falls back to the first: DEFBUTTON3 gives index 2, which a
  // Yes and No box does not have.
  if (defIndex >= words.size()) defIndex = 0;
  std::string answer;
  if (qtui::provideAnswer("messagebox", text, caption, words[defIndex], answer)) return answer;
  // Widgets cannot be created without an application object, so the answer is empty instead.
  if (QCoreApplication::instance() == nullptr) return std::string();
  QDialog box;
  box.setWindowTitle(qs(caption));
  auto* layout = new QVBoxLayout(&box);
  auto* row = new QHBoxLayout;
  const uint32_t icon = style & 0xF0;
  QStyle::StandardPixmap pixmap = QStyle::SP_CustomBase;
  if (icon == 0x10) pixmap = QStyle::SP_MessageBoxCritical;
  if (icon == 0x20) pixmap = QStyle::SP_MessageBoxQuestion;
  if (icon == 0x30) pixmap = QStyle::SP_MessageBoxWarning;
  if (icon == 0x40) pixmap = QStyle::SP_MessageBoxInformation;
  if (pixmap != QStyle::SP_CustomBase) {
    auto* iconLabel = new QLabel;
    iconLabel->setObjectName("icon");
    iconLabel->setPixmap(box.style()->standardIcon(pixmap).pixmap(32, 32));
    row->addWidget(iconLabel);
  }
  row->addWidget(new QLabel(qs(text)));
  layout->addLayout(row);
  auto* bar = new QHBoxLayout;
  // Stays empty when the box is closed without a button, for instance with Escape, so scripts can
  // receive an empty answer from any style.
  std::string pressed;
  for (size_t i = 0; i < words.size(); ++i) {
    auto* b = new QPushButton(words[i]);
    b->setObjectName(words[i]);
    if (i == defIndex) b->setDefault(true);
    std::string word = words[i];
    // Capturing box and pressed by reference works because exec returns before either goes out of
    // scope. The word is captured by value, as the loop variable ends with each round.
    QObject::connect(b, &QPushButton::clicked, &box, [&box, &pressed, word] {
      pressed = word;
      box.accept();
    });
    bar->addWidget(b);
  }
  if ((style & 0x4000) != 0) {
    // Help asks for help; it never closes the box.
    auto* help = new QPushButton("Help");
    help->setObjectName("Help");
    // Keeps Enter from pressing Help when the focus is on it.
    help->setAutoDefault(false);
    bar->addWidget(help);
  }
  layout->addLayout(bar);
  box.exec();
  return pressed;
}
}  // namespace

// The comparison is exact, so the caller must pass upper case. The 0 for an unknown word adds
// nothing when styles are combined.
uint32_t RScan_StyleValue(const std::string& upperWord) {
  for (const StyleWord& w : kStyleWords)
    if (upperWord == w.word) return w.value;
  return 0;
}

// Carries out one application() call. Methods without a control come first, then the natives, and
// finally the methods that look up a control by the name in position 1. It touches widgets
// directly and so belongs on the GUI thread. A result left empty means the method has no answer.
void ApplicationCall(AXO_Object& result, const AXO_Tuple& args) {
  const AXO_Object method = args.get(0);
  // A missing or non-text method name is ignored without an error.
  if (method.isEmpty() || !method.is(kAxoStringType)) return;
  const std::string m = AXO_Object_AsString(method);
  if (m == "MessageBox") {
    const std::string text = appText(args, 1), caption = appText(args, 2);
    const AXO_Object styles = appItem(args, 3);
    uint32_t style = 0;
    const int32_t n = styles->__len__();
    AXO_Object item, index;
    for (int32_t i = 0; i < n; ++i) {
      AXO_Int_Set(index, i);
      styles->__getitem__(item, index);
      // Style words are accepted in any case: ["yesno", "IconQuestion"] gives 0x4 | 0x20 = 0x24.
      style |= RScan_StyleValue(us(qs(AXO_Object_AsString(item)).toUpper()));
    }
    AXO_String_Set(result, messageBox(text, caption, style));
    return;
  }
  if (m == "new") {
    // Any other class name leaves the result empty.
    if (appText(args, 1) == "axo_scm") result = AXO_Object(new AXO_NTServiceManager());
    return;
  }
  if (m == "Exit") {
    RScan_RequestExit();
    return;
  }
  // RScan_ApplicationCommand has already tried this on its own thread; the call here serves code
  // that enters through ApplicationCall directly.
  if (RScan_NativeCall(result, m, args)) return;
  static const char* const kNamed[] = {"SetText", "SetColor", "GetText", "SetItems", "Command", "GetItems",
                                       "Visible", "Focus", "Enabled", "SetValue"};
  bool named = false;
  for (const char* n : kNamed) named = named || m == n;
  // Unknown methods leave before position 1 is read, so they give no error even when called
  // without further arguments.
  if (!named) return;
  const RScan_Control* c = FindControlByName(appText(args, 1));
  const bool reader = m == "GetText" || m == "GetItems";
  // A control may be absent because its form is not built yet, so this is no error: writers do
  // nothing.
  if (c == nullptr) {
    // Readers still give their empty answer.
    if (m == "GetText") AXO_String_Set(result, std::string_view());
    if (m == "GetItems") AXO_List_New(result);
    if (!reader) {
      if (m == "SetText" || m == "SetValue" || m == "SetColor" || m == "SetItems" || m == "Visible" ||
          m == "Enabled" || m == "Command")
        (void)appItem(args, 2);  // a missing argument is still an error
    }
    return;
  }
  if (m == "SetText" || m == "SetValue") return setText(*c, appText(args, 2));
  if (m == "SetColor") return setColor(*c, appText(args, 2));
  if (m == "GetText") return AXO_String_Set(result, getText(*c));
  if (m == "SetItems") return setItems(*c, appItem(args, 2));
  if (m == "Command") return command(result, *c, args);
  if (m == "GetItems") {
    // Rows are listed whether ticked or not. For the other kinds, combos included, the answer is
    // an empty list.
    if (c->kind == RScan_Kind::listview) return listCaptions(result, static_cast<QTreeWidget*>(c->object), false);
    return AXO_List_New(result);
  }
  if (m == "Visible") {
    const bool on = appFlag(args, 2);
    // Labels are widgets that isWindowed leaves out, so they are added back here.
    if (isWindowed(c->kind) || c->kind == RScan_Kind::label) static_cast<QWidget*>(c->object)->setVisible(on);
    return;
  }
  if (m == "Enabled") {
    const bool on = appFlag(args, 2);
    // Kinds not listed, such as edits, combos and memos, ignore Enabled.
    switch (c->kind) {
      case RScan_Kind::button:
      case RScan_Kind::label:
      case RScan_Kind::check:
      case RScan_Kind::radio: static_cast<QWidget*>(c->object)->setEnabled(on); break;
      case RScan_Kind::timer: {
        auto* t = static_cast<QTimer*>(c->object);
        // Starting a running timer would begin its wait again, so a script that keeps enabling it
        // could hold off the tick for good.
        if (on && !t->isActive()) t->start();
        if (!on) t->stop();
        break;
      }
      default: break;
    }
    return;
  }
  if (m == "Focus") {
    // Labels and the kinds without a widget are passed over silently.
    if (isWindowed(c->kind)) static_cast<QWidget*>(c->object)->setFocus();
  }
}

void RScan_ApplicationCommand(AXO_Object& result, const AXO_Tuple& args) {
  // The network, system and NetWare methods run on the calling thread (the wizard calls the slow
  // ones from its jobs); only the controls belong to the GUI thread.
  const AXO_Object method = args.get(0);
  // A true answer means the call was handled here, even if it produced no result.
  if (!method.isEmpty() && method.is(kAxoStringType) && RScan_NativeCall(result, AXO_Object_AsString(method), args)) {
    if (result.isEmpty()) AXO_Object_SetNone(result);
    return;
  }
  // The lambda refers to the caller's result and args, and result is read right after, so this
  // relies on the call returning only when the work is done.
  qtui::callOnGuiThread([&] { ApplicationCall(result, args); });
  // A method without a result gives None to the script.
  if (result.isEmpty()) AXO_Object_SetNone(result);
}
