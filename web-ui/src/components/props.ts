import type { Controller } from '../controller';
import type { AppState } from '../state';
import type { Texts } from '../texts';

/** What every card and dialog receives: the state, the texts of its language, the actions. */
export interface CardProps {
  s: AppState;
  t: Texts;
  c: Controller;
}

export const MISSING = '—';
