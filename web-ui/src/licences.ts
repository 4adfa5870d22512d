// The package and licence tables of the "Software Modules and Licenses" card, fixed when
// the page is built.

import tables from 'virtual:software-modules';

export interface ModuleTable {
  id: string;
  title: string;
  packages: Array<{ name: string; license: string }>;
}

export const SOFTWARE_MODULES: ModuleTable[] = tables;
