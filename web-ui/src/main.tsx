import 'bootstrap/dist/css/bootstrap.min.css';
import 'bootstrap-icons/font/bootstrap-icons.css';
import 'virtual:page-font.css';
import './styles.css';
// The framework's script drives the collapsible sections through their data attributes.
import 'bootstrap/dist/js/bootstrap.bundle.min.js';

import { render } from 'preact';
import { Api } from './api';
import { App } from './App';
import { Controller, initialLanguage, type Environment } from './controller';
import { initialState, Store } from './state';

function browserStorage(): Environment['storage'] {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

const env: Environment = {
  storage: browserStorage(),
  browserLanguage: navigator.language,
  clipboard: navigator.clipboard,
  navigate: (path) => {
    window.location.href = path;
  },
};

document.addEventListener('contextmenu', (e) => e.preventDefault());

const controller = new Controller(
  new Store(initialState(initialLanguage(env))),
  new Api((input, init) => window.fetch(input, init)),
  env,
);
render(<App controller={controller} />, document.body);
controller.start();
