// The web UI's licence tables name exactly the libraries each built program is made of:
// every shared library a program needs (readelf's NEEDED entries) belongs to an entry of
// its table and every such entry to a library it needs; header-only libraries are found
// in the headers that the program's objects were compiled from (the build's deps log).
// Usage: node licence_tables_test.mjs PROGRAMS_JSON BUILD_DIR NINJA TABLE=PROGRAM...
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const [programsJson, buildDir, ninja, ...pairs] = process.argv.slice(2);

// What each table entry stands for, by its name without the version: the shared
// libraries of the Debian package, or the include path of a header-only one.
const LIBRARIES = {
  OpenSSL: { sonames: ['libssl.so.3', 'libcrypto.so.3'] },
  libcurl: { sonames: ['libcurl.so.4'] },
  ngtcp2: { sonames: ['libngtcp2.so.9', 'libngtcp2_crypto_gnutls.so.2'] },
  GnuTLS: { sonames: ['libgnutls.so.30'] },
  nghttp3: { sonames: ['libnghttp3.so.3'] },
  nghttp2: { sonames: ['libnghttp2.so.14'] },
  'http-parser': { sonames: ['libhttp_parser.so.2.9'] },
  'cpp-httplib': { sonames: ['libcpp-httplib.so.0.11'] },
  'yaml-cpp': { sonames: ['libyaml-cpp.so.0.7'] },
  fmt: { sonames: ['libfmt.so.9'] },
  spdlog: { sonames: ['libspdlog.so.1.10'] },
  zlib: { sonames: ['libz.so.1'] },
  Brotli: { sonames: ['libbrotlidec.so.1', 'libbrotlienc.so.1'] },
  Zstandard: { sonames: ['libzstd.so.1'] },
  GTK: { sonames: ['libgtk-3.so.0', 'libgdk-3.so.0'] },
  WebKitGTK: { sonames: ['libwebkit2gtk-4.1.so.0', 'libjavascriptcoregtk-4.1.so.0'] },
  GLib: { sonames: ['libglib-2.0.so.0', 'libgobject-2.0.so.0', 'libgio-2.0.so.0'] },
  GdkPixbuf: { sonames: ['libgdk_pixbuf-2.0.so.0'] },
  Asio: { headers: '/usr/include/asio/' },
  'nlohmann-json': { headers: '/usr/include/nlohmann/' },
  CLI11: { headers: '/usr/include/CLI/' },
};
// The C and C++ runtime every program needs, covered by the compiler's licence terms.
const RUNTIME = new Set(['libc.so.6', 'libm.so.6', 'libstdc++.so.6', 'libgcc_s.so.1']);

function needed(program) {
  const dynamic = execFileSync('readelf', ['-d', '-W', program], { encoding: 'utf8' });
  return new Set([...dynamic.matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]));
}

// Every header that an object of the program (its own or its libraries') was compiled with.
function headers(program) {
  const run = (args) =>
    execFileSync(ninja, ['-C', buildDir, ...args], { encoding: 'utf8', maxBuffer: 1 << 28 });
  const objects = run(['-t', 'inputs', basename(program)])
    .split('\n')
    .filter((line) => line.endsWith('.o'));
  const found = new Set();
  for (let i = 0; i < objects.length; i += 200) {
    for (const line of run(['-t', 'deps', ...objects.slice(i, i + 200)]).split('\n')) {
      if (line.startsWith('    /usr/include/')) found.add(line.trim());
    }
  }
  return found;
}

const tables = JSON.parse(readFileSync(programsJson, 'utf8'));
const faults = [];
for (const pair of pairs) {
  const [table, program] = pair.split('=');
  const links = needed(program);
  const included = headers(program);
  const covered = new Set(RUNTIME);
  for (const entry of tables[table] ?? []) {
    const library = LIBRARIES[entry.name.replace(/ [0-9][0-9.]*$/, '')];
    if (!library) {
      faults.push(`${table}: "${entry.name}" is not a library this test knows; add it to LIBRARIES`);
    } else if (library.sonames) {
      library.sonames.forEach((soname) => covered.add(soname));
      if (!library.sonames.some((soname) => links.has(soname))) {
        faults.push(`${table}: "${entry.name}" is listed, but ${basename(program)} does not link it`);
      }
    } else if (![...included].some((header) => header.startsWith(library.headers))) {
      faults.push(`${table}: "${entry.name}" is listed, but ${basename(program)} is not compiled with it`);
    }
  }
  for (const soname of links) {
    if (!covered.has(soname)) faults.push(`${table}: ${basename(program)} links ${soname}, which the table omits`);
  }
  for (const [name, library] of Object.entries(LIBRARIES)) {
    const listed = (tables[table] ?? []).some((entry) => entry.name.startsWith(`${name} `));
    if (library.headers && !listed && [...included].some((header) => header.startsWith(library.headers))) {
      faults.push(`${table}: ${basename(program)} is compiled with ${name}, which the table omits`);
    }
  }
}
if (faults.length > 0) {
  console.error(faults.join('\n'));
  process.exit(1);
}
console.log(`licence tables match the programs: ${pairs.map((pair) => pair.split('=')[0]).join(', ')}`);
