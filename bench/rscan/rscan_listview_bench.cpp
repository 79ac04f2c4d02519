// bench/rscan/rscan_listview_bench.cpp — filling and selecting a list view through application()
// beside the same work done on QTreeWidget directly, in one run. Prints the ratios.
#include <QApplication>
#include <QElapsedTimer>
#include <QSet>
#include <QTreeWidget>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "rscan/rscan.h"
#include "src/qtui/qtui.h"
#include "xpl/axo/object/axo_dict.h"
#include "xpl/axo/object/axo_list.h"
#include "xpl/axo/object/axo_string.h"
#include "xpl/axo/object/axo_tuple.h"
#include "xpl/epa/epa_program.h"
#include "xpl/xpk/xpk_edition.h"
#include "xpl/xpk/xpk_threadglobal.h"

namespace {
constexpr int kRows = 10000;
constexpr int kRounds = 7;

// The number is padded with zeros to six digits, so sorting the captions as text gives the same
// order as sorting by i: row 42, column 1 becomes "item 000042 col 1".
QString benchText(int i, int column) { return QString("item %1 col %2").arg(i, 6, 10, QChar('0')).arg(column); }

// Answers the argument of SetItems: a dictionary with the captions under "columns" and one
// (caption, [size, owner]) tuple per row under "items".
AXO_Object benchItems() {
  AXO_Object columns, rows;
  AXO_List_New(columns, 3);
  for (const char* caption : {"Name", "Size", "Owner"}) {
    AXO_Dictionary c;
    c.set("caption", AXO_String_New(caption));
    AXO_List_Append(columns, c.getObject());
  }
  AXO_List_New(rows, kRows);
  for (int i = 0; i < kRows; ++i) {
    AXO_Object pair, subs;
    AXO_Tuple_New(pair);
    AXO_List_New(subs, 2);
    AXO_List_Append(subs, AXO_String_New(benchText(i, 1).toStdString()));
    AXO_List_Append(subs, AXO_String_New(benchText(i, 2).toStdString()));
    // AXO_Tuple_Append takes the value first and the tuple second, the reverse of AXO_List_Append
    // above. The caption has to go in before the list of sub-texts.
    AXO_Tuple_Append(AXO_String_New(benchText(i, 0).toStdString()), pair);
    AXO_Tuple_Append(subs, pair);
    AXO_List_Append(rows, pair);
  }
  AXO_Dictionary d;
  d.set("columns", columns);
  d.set("items", rows);
  return d.getObject();
}

// Uses the even numbers 0 to 19998. Those below 10000 (i < 5000) name a row of the view and the
// other 5000 name none, so both hits and misses are exercised.
AXO_Object benchSelection() {
  AXO_Object list;
  AXO_List_New(list, kRows);
  // 10^4 texts, half of them captions of the view.
  for (int i = 0; i < kRows; ++i) AXO_List_Append(list, AXO_String_New(benchText(2 * i, 0).toStdString()));
  return list;
}

void benchCall(std::initializer_list<AXO_Object> values) {
  AXO_Tuple args;
  for (const AXO_Object& v : values) args.append(v);
  AXO_Object result;
  RScan_ApplicationCommand(result, args);
}

// Takes a copy, so sorting leaves the caller's samples in round order. The vector must not be
// empty; with seven rounds the answer is element 3 of the sorted samples.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
}  // namespace

int main() {
  XPK_SetEdition(XPK_EditionKind::remote_scanner);
  auto record = std::make_unique<XPK_ThreadGlobal>(true, nullptr);
  XPK_InitGlobals();
  XPK_InitProcess();
  // Must be set before the QApplication is constructed, because Qt picks its platform plugin
  // there. With "offscreen" the bench needs no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int argc = 1;
  char name[] = "rscan_listview_bench";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const std::vector<EPA_LifeCycleRegistrar> modules = RegisterNativeModules();
  EPA_Program_Start(modules.data(), modules.size());
  qtui::setAnswerProvider(true);
  RScan_CreateForms();
  // Both arguments are built once, ahead of the rounds, so the application() timings do not
  // include creating these objects.
  const AXO_Object items = benchItems();
  const AXO_Object selection = benchSelection();
  benchCall({AXO_String_New("Command"), AXO_String_New("ListView_ListView1"), AXO_String_New("MultiSelect"), AXO_String_New("1")});

  QTreeWidget direct;
  direct.setSortingEnabled(true);
  std::vector<double> viaFill, viaSelect, directFill, directSelect;
  for (int round = 0; round < kRounds; ++round) {
    QElapsedTimer t;
    t.start();
    benchCall({AXO_String_New("SetItems"), AXO_String_New("ListView_ListView1"), items});
    viaFill.push_back(t.nsecsElapsed() / 1e6);
    t.restart();
    benchCall({AXO_String_New("Command"), AXO_String_New("ListView_ListView1"), AXO_String_New("Select"), selection});
    viaSelect.push_back(t.nsecsElapsed() / 1e6);

    // The peer: the same rows as Qt strings, straight into a QTreeWidget.
    t.restart();
    direct.setUpdatesEnabled(false);
    // Sorting stays off while the rows go in; switching it back on below sorts the whole tree
    // once, inside the timed span.
    direct.setSortingEnabled(false);
    // Deletes the items of the previous round, which the tree owns. In the first round there is
    // nothing to delete.
    direct.clear();
    direct.setColumnCount(3);
    direct.setHeaderLabels({"Name", "Size", "Owner"});
    QList<QTreeWidgetItem*> made;
    made.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      // Created without a parent; addTopLevelItems hands ownership to the tree.
      auto* it = new QTreeWidgetItem(QStringList{benchText(i, 0), benchText(i, 1), benchText(i, 2)});
      it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
      it->setCheckState(0, Qt::Unchecked);
      made.append(it);
    }
    direct.addTopLevelItems(made);
    direct.setSortingEnabled(true);
    direct.setUpdatesEnabled(true);
    directFill.push_back(t.nsecsElapsed() / 1e6);
    t.restart();
    QSet<QString> wanted;
    wanted.reserve(kRows);
    // Formatting the wanted texts and filling the set count towards the direct selection time.
    for (int i = 0; i < kRows; ++i) wanted.insert(benchText(2 * i, 0));
    // Rows are matched by caption rather than position, so the sort order of the tree does not
    // matter. Each round checks 5000 of the 10000 rows.
    for (int i = 0; i < direct.topLevelItemCount(); ++i) {
      QTreeWidgetItem* it = direct.topLevelItem(i);
      it->setCheckState(0, wanted.contains(it->text(0)) ? Qt::Checked : Qt::Unchecked);
    }
    directSelect.push_back(t.nsecsElapsed() / 1e6);
  }
  // A ratio above 1 means the route through application() took longer than the plain widget.
  const double fillRatio = median(viaFill) / median(directFill);
  const double selectRatio = median(viaSelect) / median(directSelect);
  std::printf("Qt %s, %d rows x 3 columns, median of %d rounds\n", qVersion(), kRows, kRounds);
  std::printf("SetItems via application: %.2f ms, direct QTreeWidget fill: %.2f ms, ratio %.2f\n", median(viaFill),
              median(directFill), fillRatio);
  std::printf("Select of %d texts via application: %.2f ms, direct: %.2f ms, ratio %.2f\n", kRows,
              median(viaSelect), median(directSelect), selectRatio);
  // The forms go while the QApplication is still alive, and before the modules are stopped.
  RScan_DestroyForms();
  EPA_Program_Stop();
  return 0;
}
