import { SOFTWARE_MODULES, type ModuleTable } from '../licences';
import { Card } from './Card';
import type { CardProps } from './props';

function LicenseAccordionItem({ table, t }: { table: ModuleTable; t: CardProps['t'] }) {
  return (
    <div class="accordion-item">
      <h2 class="accordion-header" id={`heading-${table.id}`}>
        <button
          type="button"
          class="accordion-button collapsed"
          data-bs-toggle="collapse"
          data-bs-target={`#${table.id}`}
          aria-expanded="false"
          aria-controls={table.id}
        >
          {table.title}
        </button>
      </h2>
      <div
        id={table.id}
        class="accordion-collapse collapse"
        aria-labelledby={`heading-${table.id}`}
        data-bs-parent="#licenseAccordion"
      >
        <div class="accordion-body p-2">
          <table class="table table-striped table-sm mb-0">
            <thead>
              <tr>
                <th>{t('modulesPackage')}</th>
                <th>{t('modulesLicense')}</th>
              </tr>
            </thead>
            <tbody>
              {table.packages.map((p) => (
                <tr key={p.name}>
                  <td>{p.name}</td>
                  <td>{p.license}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </div>
    </div>
  );
}

export function ModulesCard({ t }: CardProps) {
  return (
    <Card icon="bi bi-file-earmark-text me-2" title={t('modulesTitle')}>
      <div class="accordion modules-accordion" id="licenseAccordion">
        {SOFTWARE_MODULES.map((table) => (
          <LicenseAccordionItem table={table} t={t} key={table.id} />
        ))}
      </div>
    </Card>
  );
}
