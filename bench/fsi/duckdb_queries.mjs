// bench/fsi/duckdb_queries.mjs — the DuckDB side of report_bench.
//   node duckdb_queries.mjs load DB FILES_CSV FOLDERS_CSV            import the rows (read_csv)
//   node duckdb_queries.mjs query DB FILES_CSV FOLDERS_CSV SQL       run one query
//   node duckdb_queries.mjs answers DB FILES_CSV FOLDERS_CSV JSON    [[name, sql], ...] -> {name: rows}
import { DuckDBInstance } from '@duckdb/node-api';

const [phase, db, filesCsv, foldersCsv, arg] = process.argv.slice(2);
const instance = await DuckDBInstance.create(db);
const c = await instance.connect();
const quote = (s) => "'" + s.replaceAll("'", "''") + "'";
if (phase === 'load') {
  await c.run(`create table files as select * from read_csv(${quote(filesCsv)}, header = true, all_varchar = false,
    columns = {'path_number': 'BIGINT', 'name': 'VARCHAR', 'size': 'BIGINT', 'space': 'BIGINT', 'modified': 'VARCHAR',
               'created': 'VARCHAR', 'accessed': 'VARCHAR', 'owner': 'BIGINT', 'attributes': 'VARCHAR'})`);
  await c.run(`create table folders as select * from read_csv(${quote(foldersCsv)}, header = true,
    columns = {'number': 'BIGINT', 'parent': 'BIGINT', 'name': 'VARCHAR', 'path': 'VARCHAR', 'owner': 'BIGINT',
               'created': 'VARCHAR'})`);
  await c.run(`insert into folders values (1, 0, '', '\\', 0, '')`);
} else if (phase === 'query') {
  await c.runAndReadAll(arg);
} else if (phase === 'answers') {
  const out = {};
  for (const [name, sql] of JSON.parse(arg)) {
    const reader = await c.runAndReadAll(sql);
    out[name] = reader.getRowsJS().map((row) => row.map((v) => (typeof v === 'bigint' ? Number(v) : v)));
  }
  process.stdout.write(JSON.stringify(out));
}
c.closeSync();
instance.closeSync();
