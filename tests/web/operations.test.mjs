// The page's list of operations, the agent's route table and docs/local-api.md name the
// same operations, and agree on which of them are not built yet.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { NOT_BUILT, OPERATIONS } from '../../web/js/api.js';

const root = new URL('../../', import.meta.url);
const read = (path) => readFileSync(new URL(path, root), 'utf8');

// The entries of the route table (routesOf in src/app/api_routes.h, which routeTable in
// src/app/api_server.cpp hands over; or a routeTable that lists them itself): [name,
// built] in order. An entry is
// one top-level item of the returned list; its name is its first quoted capitalised word;
// it is not built when it is a notYet(…) route or answers kNotAvailable.
export function serverRoutes(source) {
  let start = source.indexOf('std::vector<Route> routeTable(');
  if (start < 0) start = source.indexOf('std::vector<Route> routesOf(');
  assert.ok(start >= 0, 'routeTable not found');
  const open = source.indexOf('return {', start) + 'return '.length;
  const items = [];
  let depth = 0;
  let item = '';
  let quote = null;
  for (let i = open; i < source.length; i++) {
    const c = source[i];
    if (quote) {
      if (c === '\\') { item += c + source[++i]; continue; }
      if (c === quote) quote = null;
      item += c;
      continue;
    }
    if (c === '"' || c === "'") quote = c;
    if ('({['.includes(c)) depth++;
    if (')}]'.includes(c)) depth--;
    if (depth === 0) break; // the list's closing brace
    if (depth === 1 && c === ',') { items.push(item); item = ''; continue; }
    if (depth === 1 && c === '{' && item.trim() === '') { item += c; continue; }
    item += c;
  }
  if (item.trim() && item.trim() !== '{') items.push(item);
  return items.map((s) => s.replace(/^\s*\{?/, '')).filter((s) => s.trim()).map((s) => {
    const name = /"([A-Z][A-Za-z]*)"/.exec(s);
    assert.ok(name, 'a route without a name: ' + s.slice(0, 80));
    const later = /^\s*notYet\s*\(/.test(s) || s.includes('kNotAvailable');
    return [name[1], !later];
  });
}

// The rows of the route table in docs/local-api.md: [name, built] in order; a row may name
// several operations; a row whose answer is 501 is not built.
export function documentedRoutes(doc) {
  const at = doc.indexOf('### The route table');
  assert.ok(at >= 0, 'no route table in the document');
  const out = [];
  for (const row of doc.slice(at).split('\n')) {
    if (/^#{2,3} /.test(row) && !row.startsWith('### The route table')) break;
    const cells = row.split('|').map((c) => c.trim());
    if (cells.length < 4 || !cells[1].startsWith('`')) continue;
    const built = !cells[3].includes('501');
    for (const m of cells[1].matchAll(/`([A-Z][A-Za-z]*)`/g)) out.push([m[1], built]);
  }
  return out;
}

const page = OPERATIONS.map((n) => [n, !NOT_BUILT.includes(n)]);

test('the page, the agent and the document list the same operations in the same order', () => {
  const server = serverRoutes(read('src/app/api_routes.h'));
  const doc = documentedRoutes(read('docs/local-api.md'));
  assert.deepEqual(server.map((r) => r[0]), page.map((r) => r[0]), 'the page against the route table');
  assert.deepEqual(doc.map((r) => r[0]), page.map((r) => r[0]), 'the page against docs/local-api.md');
});

test('they agree on which operations are not built yet', () => {
  const server = serverRoutes(read('src/app/api_routes.h'));
  const doc = documentedRoutes(read('docs/local-api.md'));
  assert.deepEqual(server, page);
  assert.deepEqual(doc, page);
  assert.ok(NOT_BUILT.every((n) => OPERATIONS.includes(n)));
});

test('the extractors read both kinds of table', () => {
  const cpp = `std::vector<Route> routeTable(App& app) {
  return {
      noArgs("Status", [&app] { return Outcome::ok(app.Status()); }),
      textAndMinutes("Series", [&app](const std::string& n, int m) { return app.Series(n, m); }),
      notYet("UpdateStatus", 0),
      {"ExportReport",
       [](const json& args) {
         ArgReader a("ExportReport", args);
         if (!a.flag(1)) return a.wrong(1, "true or false");
         return Outcome::failed(Error(kNotAvailable));
       }},
  };
}`;
  assert.deepEqual(serverRoutes(cpp), [['Status', true], ['Series', true], ['UpdateStatus', false], ['ExportReport', false]]);
  const md = `### The route table

| Method | Arguments | Result |
|---|---|---|
| \`Status\` | — | the status map |
| \`UpdateStatus\`, \`InstallUpdate\` | — | \`501\` "not available yet" |

Operations that only the agent itself uses (\`currentRegion\`) are not in the table.

## Events
| \`navigate\` | page name | shows it |
`;
  assert.deepEqual(documentedRoutes(md), [['Status', true], ['UpdateStatus', false], ['InstallUpdate', false]]);
});
