#pragma once

// Every header of the widget library includes this first, so a core file that reaches up to a form
// stops compiling here. Only the widget library and what links it define the mark.
#ifndef ZEPA_GUI_LAYER
#error "A gui/ header included by the core: the core must not depend on the widget library."
#endif
