// Build-time package lists: the programs' packages from licences/programs.json and the
// web UI's own from the production dependencies in node_modules. They become the module
// "virtual:software-modules" for the page's tables and the file licence-agreement.txt,
// the licence text the utility serves.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';

export interface PackageLicence {
  name: string;
  license: string;
}

export interface ModuleTable {
  id: string;
  title: string;
  packages: PackageLicence[];
}

const TITLES: Array<[id: string, title: string]> = [
  ['collapseEnd', 'End'],
  ['collapseUtility', 'Utility'],
  ['collapseFrontend', 'Utility Frontend'],
  ['collapseDaemon', 'Daemon'],
];

function licenceOf(manifest: { license?: unknown; licenses?: unknown }): string {
  if (typeof manifest.license === 'string') return manifest.license;
  if (Array.isArray(manifest.licenses)) {
    return manifest.licenses.map((l: { type?: string }) => l.type ?? '').join(' OR ');
  }
  throw new Error('package without a licence field');
}

/** The packages that end up in the page: every non-development entry of the lock file. */
export function frontendPackages(root: string): PackageLicence[] {
  const lock = JSON.parse(readFileSync(join(root, 'package-lock.json'), 'utf8')) as {
    packages: Record<string, { dev?: boolean; devOptional?: boolean }>;
  };
  return Object.entries(lock.packages)
    .filter(([path, entry]) => path.startsWith('node_modules/') && !entry.dev && !entry.devOptional)
    .map(([path]) => {
      const manifest = JSON.parse(readFileSync(join(root, path, 'package.json'), 'utf8'));
      return { name: `${manifest.name} ${manifest.version}`, license: licenceOf(manifest) };
    })
    .sort((a, b) => a.name.localeCompare(b.name));
}

export function moduleTables(root: string): ModuleTable[] {
  const programs = JSON.parse(readFileSync(join(root, 'licences/programs.json'), 'utf8')) as Record<
    string,
    PackageLicence[]
  >;
  programs.collapseFrontend = frontendPackages(root);
  return TITLES.map(([id, title]) => {
    if (!programs[id]) throw new Error(`licences/programs.json has no list ${id}`);
    return { id, title, packages: programs[id] };
  });
}

function packageList(tables: ModuleTable[], heading: (title: string) => string): string {
  return tables
    .map((table) => [heading(table.title), ...table.packages.map((p) => `  - ${p.name}: ${p.license}`)].join('\n'))
    .join('\n\n');
}

const JA_TITLES: Record<string, string> = {
  End: 'エージェント (End)',
  Utility: 'ユーティリティ (Utility)',
  'Utility Frontend': 'ユーティリティのフロントエンド (Utility Frontend)',
  Daemon: 'デーモン (Daemon)',
};

export function licenceAgreement(root: string, tables: ModuleTable[]): string {
  const template = readFileSync(join(root, 'licences/licence-agreement.template.txt'), 'utf8');
  return template
    .replace('{{PACKAGES_EN}}', packageList(tables, (title) => `${title}:`))
    .replace('{{PACKAGES_JA}}', packageList(tables, (title) => `${JA_TITLES[title]}:`));
}

const VIRTUAL_ID = 'virtual:software-modules';
const RESOLVED_ID = '\0' + VIRTUAL_ID;

export function softwareModules(root: string): Plugin {
  return {
    name: 'software-modules',
    resolveId: (id) => (id === VIRTUAL_ID ? RESOLVED_ID : undefined),
    load(id) {
      if (id !== RESOLVED_ID) return undefined;
      for (const file of ['package-lock.json', 'licences/programs.json']) this.addWatchFile(join(root, file));
      return `export default ${JSON.stringify(moduleTables(root))};`;
    },
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: 'licence-agreement.txt',
        source: licenceAgreement(root, moduleTables(root)),
      });
    },
  };
}
