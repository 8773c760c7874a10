// Entry: the in-stream panel when the query says so, the product pages otherwise.

import { startEvents } from './bridge.js';
import { startPanel } from './panel.js';
import { startProduct } from './product.js';

const params = new URLSearchParams(location.search);
if (params.get('panel') === 'stream-settings') {
  document.body.classList.add('panel');
  startPanel();
} else {
  startProduct();
}
startEvents();
