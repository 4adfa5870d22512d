import type { ComponentChildren } from 'preact';

interface Props {
  icon: string;
  title: string;
  class?: string;
  children: ComponentChildren;
}

/** A card of the main page: its heading is an icon of the icon font and the title. */
export function Card({ icon, title, class: extra, children }: Props) {
  return (
    <div class={extra ? `utility-card ${extra}` : 'utility-card'}>
      <h5 class="mb-3">
        <i class={icon} />
        {title}
      </h5>
      {children}
    </div>
  );
}
