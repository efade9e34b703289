// The licences page: nothing to do but keep a video dropped on the window meanwhile.
import { carryShellInputsBack } from './shell_inputs.js';

carryShellInputsBack();
