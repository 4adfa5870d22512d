// Writes the package's machine-readable copyright file: the product under its licence
// agreement (the text the utility shows), then every npm package the web UI bundles into
// the utility (and, for the font, beside the manual), each with the copyright lines and the
// full licence text of the package's own licence file.
// Usage: node copyright.mjs WEB_UI_DIR LICENCE_AGREEMENT_TXT OUTPUT
import { readFileSync, readdirSync, writeFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';

const [webUi, agreementPath, output] = process.argv.slice(2);
const programDir = 'usr/lib/brindlemoors-end';

// A field's text in the file's form: continuation lines indented, empty lines as " .".
function fieldText(text) {
  return text
    .replace(/\s+$/, '')
    .split('\n')
    .map((line) => (line.trim() === '' ? ' .' : ` ${line.trimEnd()}`))
    .join('\n');
}

function licenceFile(dir) {
  const name = readdirSync(dir).find((file) => /^licen[cs]e(\.md|\.txt)?$/i.test(file));
  if (!name) throw new Error(`${dir} has no licence file`);
  return readFileSync(join(dir, name), 'utf8');
}

// "Copyright (c) 2011-2023 The Bootstrap Authors" gives "2011-2023 The Bootstrap Authors";
// a file without such lines names its holder on its first line.
function copyrightLines(text) {
  const lines = text
    .split('\n')
    .filter((line) => /^\s*copyright\s*(\(c\)|©)?\s*\d/i.test(line))
    .map((line) => line.replace(/^\s*copyright\s*(\(c\)|©)?\s*/i, '').trim());
  return lines.length > 0 ? lines : [text.split('\n').find((line) => line.trim() !== '').trim()];
}

const lock = JSON.parse(readFileSync(join(webUi, 'package-lock.json'), 'utf8'));
const bundled = Object.entries(lock.packages)
  .filter(([path, entry]) => path.startsWith('node_modules/') && !entry.dev && !entry.devOptional)
  .map(([path]) => {
    const dir = join(webUi, path);
    const manifest = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
    if (typeof manifest.license !== 'string') throw new Error(`${manifest.name} names no licence`);
    return { name: manifest.name, version: manifest.version, license: manifest.license, text: licenceFile(dir) };
  })
  .sort((a, b) => a.name.localeCompare(b.name));

const paragraphs = [
  [
    'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/',
    'Upstream-Name: BrindleMoors End',
    'Upstream-Contact: BrindleMoors End maintainers <maintainers@brindlemoors-end.example>',
    'Comment: The programs link shared libraries of other Debian packages, named in',
    ' this package\'s dependencies; their copyright files are in their own',
    ' /usr/share/doc directories.',
  ].join('\n'),
  [
    'Files: *',
    'Copyright: BrindleMoors End maintainers',
    'License: LicenseRef-BrindleMoors-End-EULA',
    fieldText(readFileSync(agreementPath, 'utf8')),
  ].join('\n'),
  ...bundled.map((pkg) => {
    const files = [`${programDir}/brindlemoors-end-utility`];
    if (pkg.name.startsWith('@fontsource/')) files.push(`${programDir}/user_manual_font/*`);
    return [
      `Files: ${files.join('\n ')}`,
      `Copyright: ${copyrightLines(pkg.text).join('\n ')}`,
      `License: ${pkg.license}`,
      fieldText(pkg.text),
      `Comment: ${pkg.name} ${pkg.version}, bundled into the web UI that the utility serves.`,
    ].join('\n');
  }),
];

mkdirSync(dirname(output), { recursive: true });
writeFileSync(output, paragraphs.join('\n\n') + '\n');
